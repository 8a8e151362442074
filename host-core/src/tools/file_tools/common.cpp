/*
 * Holds what the file tools share: turning failures into tool errors, showing paths, cutting text
 * and reading arguments. A tool typically gets its root and arguments first, then passes the path
 * through the allowed-path check, and uses the resolved path from then on. Errors quote the path
 * as the call gave it, or as the caller passes it in.
 */
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "core/base/utf8.hpp"
#include "tools/denylist/denylist.hpp"
#include "tools/file_tools/file_tools.hpp"

namespace host::tools {

ToolError make_tool_error(std::string_view code, std::string_view message) {
  return ToolError{std::string(code), std::string(message)};
}

// Despite its name it succeeds when a root is set, returning a copy of it; only a missing root
// gives the error.
ToolResult<std::string> workspace_required_error(const std::optional<std::string>& workspace_root) {
  if (!workspace_root) return std::unexpected(make_tool_error("WORKSPACE_REQUIRED", "No workspace is open"));
  return *workspace_root;
}

// A guard reports a bare code, which therefore serves as both code and message.
ToolError guard_error_to_tool_error(const std::string& guard_error) { return make_tool_error(guard_error, guard_error); }

ToolError io_error_to_tool_error(std::string_view context, const Error& error) {
  return make_tool_error("TOOL_FAILED", std::string(context) + " failed: " + fs::os_error_text(error));
}

ToolError io_error_to_tool_error_or_not_found(std::string_view context, std::string_view path, const Error& error) {
  if (fs::is_not_found(error)) return make_tool_error("FILE_NOT_FOUND", "File not found: " + std::string(path));
  return io_error_to_tool_error(context, error);
}

// Looks up the real root on each call; a caller with many paths can do that once and use the other
// overload. If the lookup fails, the root as given is used alone.
std::string display_tool_path(fs::Filesystem& fs, PathLocation location, const std::string& workspace_root,
                              const std::string& resolved) {
  if (location != PathLocation::workspace) return base::path_text(resolved);
  std::optional<std::string> canonical;
  if (auto found = canonicalize_path(fs, workspace_root)) canonical = std::move(*found);
  return display_tool_path(location, workspace_root, canonical, resolved);
}

std::string display_tool_path(PathLocation location, const std::string& workspace_root,
                              const std::optional<std::string>& canonical_root, const std::string& resolved) {
  if (location != PathLocation::workspace) return base::path_text(resolved);
  std::optional<std::string> rest;
  // The real root goes first because the resolved path may have links followed: a root `/ws`
  // linking to `/data/ws` is no prefix of `/data/ws/a.txt`. If neither root fits, the full path is
  // shown.
  if (canonical_root) rest = strip_path_prefix(*canonical_root, resolved);
  if (!rest) rest = strip_path_prefix(workspace_root, resolved);
  return base::path_text(rest ? *rest : resolved);
}

std::pair<std::string, bool> truncate_chars(std::string_view text, std::size_t n) {
  std::size_t bytes = base::prefix_bytes(text, n);
  // The flag is true only if something was cut; a text that just fits comes back whole with false.
  if (bytes >= text.size()) return {std::string(text), false};
  return {std::string(text.substr(0, bytes)), true};
}

std::optional<std::string> lowercase_extension(std::string_view path) {
  // Only the last component counts, so the dot in `a.d/file` is no extension.
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = name.rfind('.');
  // A leading dot names a hidden file, not an extension (".bashrc").
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // `x.tar.GZ` gives `gz`, and a name ending in a dot gives an empty string, not nullopt.
  std::string ext = base::path_text(name.substr(dot + 1));
  std::string out;
  icu::UnicodeString::fromUTF8(ext).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// Expects the form lowercase_extension returns: no dot, lower case.
std::optional<std::string_view> image_mime_type(std::string_view ext) {
  if (ext == "png") return "image/png";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "gif") return "image/gif";
  if (ext == "webp") return "image/webp";
  return std::nullopt;
}

// A missing argument and one of the wrong type look the same to the caller; an empty string counts
// as present.
std::optional<std::string> text_argument(const nlohmann::json& args, std::string_view name) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(std::string(name));
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

ToolResult<ResolvedPath> resolve_allowed_path(const FileToolContext& ctx, const std::string& workspace_root,
                                              const std::string& path_as_given) {
  auto resolved = resolve_tool_path(*ctx.fs, workspace_root, ctx.scratch_dir, path_as_given, ctx.allow_outside);
  if (!resolved) return std::unexpected(guard_error_to_tool_error(resolved.error()));
  // Tests the resolved path, not the spelling in the call, so this must follow the resolution.
  if (is_denied_path(resolved->path)) return std::unexpected(workspace_path_denied_error(path_as_given));
  return std::move(*resolved);
}

}  // namespace host::tools
