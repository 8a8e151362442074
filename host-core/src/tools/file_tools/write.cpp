#include "tools/file_tools/file_tools.hpp"
#include "tools/hashline/tag.hpp"
#include "tools/hashline/view.hpp"

namespace host::tools {

// Writes `bytes` over `path` in place (created or truncated, no temporary file). The last
// component is opened without following a link, so a link swapped in after the guard
// cannot redirect the write; a FIFO, socket or device is refused before it is opened.
ToolResult<void> write_in_place(fs::Filesystem& fs, std::string_view tool, const std::string& path,
                                const std::string& path_as_given, std::string_view bytes) {
  auto existing = fs.stat(path, false);
  if (existing.exists && !existing.is_file && !existing.is_dir && !existing.is_symlink)
    return std::unexpected(make_tool_error("INVALID_ARGUMENT", std::string(tool) + " requires a regular file: " + path_as_given));
  auto file = fs.open_write(path, true, false);
  if (!file) return std::unexpected(io_error_to_tool_error_or_not_found("write", path_as_given, file.error()));
  if (auto st = (*file)->append(bytes); !st) return std::unexpected(io_error_to_tool_error("write", st.error()));
  if (auto st = (*file)->close(); !st) return std::unexpected(io_error_to_tool_error("write", st.error()));
  return {};
}

ToolResult<nlohmann::json> run_write_tool(const FileToolContext& ctx, const nlohmann::json& args) {
  auto root = workspace_required_error(ctx.workspace_root);
  if (!root) return std::unexpected(root.error());
  auto path = text_argument(args, "path");
  if (!path) return std::unexpected(make_tool_error("INVALID_ARGUMENT", "path required"));
  auto content = text_argument(args, "content");
  if (!content) return std::unexpected(make_tool_error("INVALID_ARGUMENT", "content required"));
  const std::string text = hashline::strip_pasted_view(*content);

  auto resolved = resolve_allowed_path(ctx, *root, *path);
  if (!resolved) return std::unexpected(resolved.error());
  if (auto slash = resolved->path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto made = fs::create_dirs(*ctx.fs, resolved->path.substr(0, slash)); !made)
      return std::unexpected(io_error_to_tool_error("mkdir", made.error()));
  }
  if (auto written = write_in_place(*ctx.fs, "Write", resolved->path, *path, text); !written)
    return std::unexpected(written.error());

  auto back = ctx.fs->read_file(resolved->path, false);
  if (!back) return std::unexpected(io_error_to_tool_error("read back", back.error()));
  const auto decoded = hashline::tag::decode_text(*back);
  const std::string tag = hashline::tag::compute_tag(decoded.text);
  const std::string display = display_tool_path(*ctx.fs, resolved->location, *root, resolved->path);
  hashline::record_written_view(ctx.view, hashline::to_forward_slash_path(resolved->path), decoded.text, tag);
  return nlohmann::json{{"path", display},
                        {"root", path_location_name(resolved->location)},
                        {"bytes", text.size()},
                        {"tag", tag},
                        {"header", hashline::format_view_header(display, tag)}};
}

}  // namespace host::tools
