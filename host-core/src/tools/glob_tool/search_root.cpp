/*
 * Settles where a search starts and which folder supplies its ignore rules. A given path is
 * trimmed, resolved by the guard and then checked for its type, while the default root skips
 * resolving and stat.
 */
#include "core/base/utf8.hpp"
#include "tools/glob_tool/glob_tool.hpp"

namespace host::tools {

ToolResult<SearchRoot> check_search_path(const FileToolContext& ctx, const std::string& workspace_root,
                                         const nlohmann::json& args, bool accept_files) {
  auto given = text_argument(args, "path");
  const std::string trimmed = given ? std::string(base::trim(*given)) : std::string();
  if (trimmed.empty()) return SearchRoot{workspace_root, PathLocation::workspace, false, workspace_root};
  auto resolved = resolve_tool_path(*ctx.fs, workspace_root, ctx.scratch_dir, trimmed, ctx.allow_outside);
  if (!resolved) return std::unexpected(guard_error_to_tool_error(resolved.error()));
  const fs::FileInfo info = ctx.fs->stat(resolved->path);
  // The type comes from stat on the resolved path, but the error quotes the trimmed text the
  // caller sent.
  if (info.is_dir || (accept_files && info.is_file))
    return SearchRoot{resolved->path, resolved->location, true, resolved->root};
  return std::unexpected(make_tool_error(
      "INVALID_ARGUMENT",
      "path is not " + std::string(accept_files ? "a file or directory" : "a directory") + ": " + trimmed));
}

// Returns a reference to one of the arguments, so both must outlive its use.
const std::string& ignore_root_of(const SearchRoot& root, const std::string& workspace_root) {
  return root.location == PathLocation::workspace ? workspace_root : root.path;
}

}  // namespace host::tools
