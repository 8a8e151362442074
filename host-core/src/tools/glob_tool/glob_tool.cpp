/*
 * Turns the tool's arguments into a walk request, runs the walk and packs the paths into JSON
 * until the limit or the byte budget is reached. A failed check returns before the walk starts.
 * Files stay in the order the walk gives them.
 */
#include "tools/glob_tool/glob_tool.hpp"

#include "tools/search/args.hpp"
#include "tools/walk/walk_workspace.hpp"

namespace host::tools {

ToolResult<nlohmann::json> run_glob_tool(const FileToolContext& ctx, const nlohmann::json& args) {
  auto workspace = workspace_required_error(ctx.workspace_root);
  if (!workspace) return std::unexpected(workspace.error());
  // The pattern exactly as given: the empty pattern is valid and matches nothing.
  const std::string pattern = text_argument(args, "pattern").value_or("**/*");
  auto filter = compile_glob_filter(pattern);
  if (!filter) return std::unexpected(filter.error());
  auto root = check_search_path(ctx, *workspace, args, false);
  if (!root) return std::unexpected(root.error());
  const std::size_t limit = read_limit(args, "limit", kGlobDefaultLimit, kGlobMaxLimit);

  // The request holds a pointer to the filter, which therefore has to outlive the walk.
  WalkRequest request{root->path, ignore_root_of(*root, *workspace), root->explicit_path, &*filter, kGlobWalkCap,
                      ctx.data_dir, root->anchor};
  WalkResult walked = walk_workspace(*ctx.fs, request);

  nlohmann::json matches = nlohmann::json::array();
  bool truncated = walked.truncated;
  std::size_t bytes = 0;
  for (const WalkedFile& file : walked.files) {
    // Tested before adding, so exactly `limit` files do not count as truncated; one more does.
    if (matches.size() >= limit) {
      truncated = true;
      break;
    }
    std::string shown = display_tool_path(*ctx.fs, root->location, *workspace, file.path);
    bytes += shown.size() + 8;
    if (bytes > kGlobResultBudget) {
      truncated = true;
      break;
    }
    matches.push_back(std::move(shown));
  }
  // The order matters: braced initialisers run left to right, so the size is read before the array
  // is moved away.
  nlohmann::json out{{"count", matches.size()}, {"matches", std::move(matches)}, {"truncated", truncated}};
  if (truncated) {
    out["notice"] = "more files match; raise limit (max " + std::to_string(kGlobMaxLimit) +
                    ") or narrow pattern/path. Results are ordered by modification time, newest first";
  }
  return out;
}

}  // namespace host::tools
