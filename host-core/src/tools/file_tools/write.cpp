#include "tools/denylist/denylist.hpp"
#include "tools/file_tools/file_tools.hpp"
#include "tools/hashline/text_scan.hpp"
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
  // Replacing the content through one name would change the file under all of them.
  if (is_multiply_linked(existing.is_file, existing.links))
    return std::unexpected(hard_link_denied_error(path_as_given, existing.links));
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

namespace {

// Content pasted from a Read result loses its header line and the line numbers; any other
// content is written as it came (none: no copy is made of it).
std::optional<std::string> strip_read_decorations(std::string_view content) {
  const std::size_t first_end = content.find('\n');
  if (!hashline::parse_view_header(content.substr(0, first_end))) return std::nullopt;
  if (first_end == std::string_view::npos) return std::string();
  std::string_view rest = content.substr(first_end + 1);
  if (rest.empty()) return std::string("\n");
  const bool trailing = rest.back() == '\n';
  if (trailing) rest.remove_suffix(1);
  std::string out;
  out.reserve(rest.size() + 1);
  for (bool first = true;; first = false) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    const std::size_t colon = line.find(':');
    bool numbered = colon != std::string_view::npos && colon > 0;
    for (std::size_t k = 0; numbered && k < colon; ++k) numbered = line[k] >= '0' && line[k] <= '9';
    if (!first) out += '\n';
    out += numbered ? line.substr(colon + 1) : line;
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  if (trailing) out += '\n';
  return out;
}

}  // namespace

ToolResult<nlohmann::json> run_write_tool(const FileToolContext& ctx, const nlohmann::json& args) {
  auto root = workspace_required_error(ctx.workspace_root);
  if (!root) return std::unexpected(root.error());
  auto path = text_argument(args, "path");
  if (!path) return std::unexpected(make_tool_error("INVALID_ARGUMENT", "path required"));
  // The content is used where it lies in the arguments: a large Write holds it at most twice.
  auto content = args.is_object() ? args.find("content") : args.end();
  if (content == args.end() || !content->is_string())
    return std::unexpected(make_tool_error("INVALID_ARGUMENT", "content required"));
  const std::optional<std::string> stripped = strip_read_decorations(content->get_ref<const std::string&>());
  const std::string_view text = stripped ? std::string_view(*stripped) : content->get_ref<const std::string&>();

  auto resolved = resolve_allowed_path(ctx, *root, *path);
  if (!resolved) return std::unexpected(resolved.error());
  const fs::Beneath at = resolved->beneath();
  if (auto made = make_parent_dirs(*ctx.fs, at); !made) return std::unexpected(made.error());
  if (auto written = write_in_place(*ctx.fs, "Write", at, *path, text); !written) return std::unexpected(written.error());

  // Read back in one pass for the tag; the text itself only when the view state keeps it.
  auto back = fs::open_read_at(*ctx.fs, at);
  if (!back) return std::unexpected(io_error_to_tool_error("read back", back.error()));
  hashline::ScanOptions scan_options;
  scan_options.keep_text = hashline::kMaxRetainedTextBytes;
  auto scanned = hashline::scan_text(**back, scan_options);
  if (!scanned) return std::unexpected(io_error_to_tool_error("read back", scanned.error()));
  const hashline::TextScan& written = **scanned;
  const std::string& tag = written.tag;
  const std::string display = display_tool_path(*ctx.fs, resolved->location, *root, resolved->path);
  if (ctx.view && ctx.view->state) {
    const auto lines = static_cast<std::uint32_t>(written.lines);
    hashline::record_view(*ctx.view->state, ctx.view->session_id, hashline::to_forward_slash_path(resolved->path),
                          written.text.value_or(""), tag,
                          lines > 0 ? hashline::LineSet::range(1, lines) : hashline::LineSet());
  }
  return nlohmann::json{{"path", display},
                        {"root", path_location_name(resolved->location)},
                        {"bytes", text.size()},
                        {"tag", tag},
                        {"header", hashline::format_view_header(display, tag)}};
}

}  // namespace host::tools
