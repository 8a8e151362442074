#pragma once
// The file tools of the agent (Read, Write, Edit) and the helpers every file tool shares:
// the failure values, the path argument, its resolution against the roots and the denylist,
// and the display form of a resolved path.
// They own no state beyond the session's view state (which has its own lock) and run without
// the HostState lock. Every open goes through fs::Filesystem beneath the resolved root, so a
// link swapped in after the path check never redirects a read or a write.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "tools/hashline/tool_error.hpp"
#include "tools/hashline/view_state.hpp"
#include "tools/path_guard/path_guard.hpp"

namespace host::tools {

using hashline::ToolError;
template <typename T>
using ToolResult = hashline::ToolResult<T>;

// The Read tool's window: lines by default and at most, characters kept of a line, and the
// bytes of its content.
inline constexpr std::size_t kReadDefaultLimit = 2000;
inline constexpr std::size_t kReadMaxLimit = 4000;
inline constexpr std::size_t kReadMaxLineChars = 16384;
inline constexpr std::size_t kReadContentBudget = 131072;
// Edit holds a file several times over (its bytes, the decoded text, its lines, the new
// text): a larger file is refused before it is read.
inline constexpr std::uint64_t kEditMaxBytes = 16777216;

// What one file tool works with. Without a workspace root every tool refuses at once.
struct FileToolContext {
  fs::Filesystem* fs = &fs::real();
  std::optional<std::string> workspace_root;
  std::optional<std::string> scratch_dir;  // the second root of path resolution
  bool allow_outside = false;              // the pipeline let a path outside through
  std::optional<hashline::ViewContext> view;
  std::optional<std::string> data_dir;  // the host's data folder: the user-wide ignore file of searches
  std::stop_token stop;                 // the call's end: a search program still running is ended
};

ToolError make_tool_error(std::string_view code, std::string_view message);

// The root, or WORKSPACE_REQUIRED "No workspace is open".
ToolResult<std::string> workspace_required_error(const std::optional<std::string>& workspace_root);

// The guard's text as both code and message.
ToolError guard_error_to_tool_error(const std::string& guard_error);
// TOOL_FAILED "<context> failed: <system text>".
ToolError io_error_to_tool_error(std::string_view context, const Error& error);
// FILE_NOT_FOUND "File not found: <path>" for a missing file, else io_error_to_tool_error.
ToolError io_error_to_tool_error_or_not_found(std::string_view context, std::string_view path, const Error& error);

// Root-relative with forward slashes inside the workspace ("" for the root itself); the
// resolved path unchanged in the scratch folder or outside.
std::string display_tool_path(fs::Filesystem& fs, PathLocation location, const std::string& workspace_root,
                              const std::string& resolved);
// The same with the workspace root's canonical form already known (none when it has none), for
// a search that names thousands of files from one root.
std::string display_tool_path(PathLocation location, const std::string& workspace_root,
                              const std::optional<std::string>& canonical_root, const std::string& resolved);

// The first `n` characters and whether anything was cut.
std::pair<std::string, bool> truncate_chars(std::string_view text, std::size_t n);

// The path's extension (after the last dot of its last component), lower-cased by Unicode rules.
std::optional<std::string> lowercase_extension(std::string_view path);
std::optional<std::string_view> image_mime_type(std::string_view lower_extension);

// The argument `name` when it is a JSON text.
std::optional<std::string> text_argument(const nlohmann::json& args, std::string_view name);

// A path argument resolved against the roots and checked against the denylist.
ToolResult<ResolvedPath> resolve_allowed_path(const FileToolContext& ctx, const std::string& workspace_root,
                                              const std::string& path_as_given);

ToolResult<nlohmann::json> run_read_tool(const FileToolContext& ctx, const nlohmann::json& args);
ToolResult<nlohmann::json> run_write_tool(const FileToolContext& ctx, const nlohmann::json& args);
ToolResult<nlohmann::json> run_edit_tool(const FileToolContext& ctx, const nlohmann::json& args);

// Writes over the approved path in place, opened beneath its root; refuses a FIFO, socket or
// device.
ToolResult<void> write_in_place(fs::Filesystem& fs, std::string_view tool, const fs::Beneath& at,
                                const std::string& path_as_given, std::string_view bytes);

// Creates the folders above the approved path, each beneath the root and none a link.
ToolResult<void> make_parent_dirs(fs::Filesystem& fs, const fs::Beneath& at);

// One line operation equivalent to replacing `old_len` bytes at `offset` by `new_string`;
// nothing when no line changes.
std::optional<std::string> legacy_edit_to_ops(std::string_view text, std::size_t offset, std::size_t old_len,
                                              std::string_view new_string);

}  // namespace host::tools
