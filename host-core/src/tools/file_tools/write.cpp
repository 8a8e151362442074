#include <cerrno>

#include "tools/file_tools/file_tools.hpp"
#include "tools/hashline/tag.hpp"
#include "tools/hashline/view.hpp"

namespace host::tools {

// Writes `bytes` in place (created or truncated, no temporary file). The open resolves the
// path beneath its root, so a link swapped in after the guard cannot redirect the write; a
// FIFO, socket or device is refused before it is opened.
ToolResult<void> write_in_place(fs::Filesystem& fs, std::string_view tool, const fs::Beneath& at,
                                const std::string& path_as_given, std::string_view bytes) {
  auto existing = fs::stat_at(fs, at);
  if (existing.exists && !existing.is_file && !existing.is_dir && !existing.is_symlink)
    return std::unexpected(make_tool_error("INVALID_ARGUMENT", std::string(tool) + " requires a regular file: " + path_as_given));
  auto file = fs::open_write_at(fs, at, fs::WriteOpen::in_place);
  if (!file) return std::unexpected(io_error_to_tool_error_or_not_found("write", path_as_given, file.error()));
  if (auto st = (*file)->append(bytes); !st) return std::unexpected(io_error_to_tool_error("write", st.error()));
  if (auto st = (*file)->close(); !st) return std::unexpected(io_error_to_tool_error("write", st.error()));
  return {};
}

ToolResult<void> make_parent_dirs(fs::Filesystem& fs, const fs::Beneath& at) {
  auto parent = fs::parent_of(at);
  if (!parent || parent->relative.empty()) return {};
  if (auto made = fs::make_dirs_at(fs, *parent); !made) return std::unexpected(io_error_to_tool_error("mkdir", made.error()));
  return {};
}

Result<std::string> read_all_at(fs::Filesystem& fs, const fs::Beneath& at) {
  auto file = fs::open_read_at(fs, at);
  if (!file) return std::unexpected(file.error());
  auto info = (*file)->info();
  if (!info) return std::unexpected(info.error());
  if (!info->is_file) {
    // A FIFO or device might never end.
    Error e("read " + at.full() + ": not a regular file");
    e.os_errno = info->is_dir ? EISDIR : EINVAL;
    return std::unexpected(std::move(e));
  }
  std::string out;
  out.reserve(static_cast<std::size_t>(info->size));
  char buf[65536];
  for (;;) {
    auto n = (*file)->read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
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
  const fs::Beneath at = resolved->beneath();
  if (auto made = make_parent_dirs(*ctx.fs, at); !made) return std::unexpected(made.error());
  if (auto written = write_in_place(*ctx.fs, "Write", at, *path, text); !written) return std::unexpected(written.error());

  auto back = read_all_at(*ctx.fs, at);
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
