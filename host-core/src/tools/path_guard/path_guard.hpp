#pragma once
// Keeps a tool call's path inside the session's workspace (or a second permitted root):
// a lexical test on the joined, normalised path, then the same test on the path resolved on
// disk with every link followed. Errors are plain texts; "PATH_OUTSIDE_WORKSPACE" is the one
// callers compare against.
// Stateless and lock-free; it only reads the file system and never creates or changes a file.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/fs/beneath.hpp"

namespace host::tools {

inline constexpr std::string_view kPathOutsideWorkspace = "PATH_OUTSIDE_WORKSPACE";
inline constexpr int kMaxSymlinkHops = 32;

template <typename T>
using GuardResult = std::expected<T, std::string>;

enum class PathLocation { workspace, scratch, outside };

struct ResolvedPath {
  std::string path;  // canonical
  PathLocation location = PathLocation::workspace;
  // The canonical root the path was approved in ("/" for an allowed outside path): files
  // are opened beneath it, never by the path's name again.
  std::string root;
  // `path` named from `root`, for the filesystem's *_at operations.
  fs::Beneath beneath() const;
};

// "workspace", "scratch" or "external": the "root" member of file-tool results.
std::string_view path_location_name(PathLocation location);

bool is_absolute_path(std::string_view path);

// Component-wise prefix test of two paths as they are. Names compare byte for byte: on
// Linux /w/Proj and /w/proj are different folders.
bool path_starts_with(std::string_view root, std::string_view path);

// Drops "." and folds ".." onto the component before it; never climbs above the root, and a
// leading ".." of a relative path is dropped.
std::string normalize_path_lexically(std::string_view path);

// A relative path joined onto `root`; an absolute one unchanged.
std::string join_path(std::string_view root, std::string_view path);

// The path without `root` in front, component by component; nothing when root is no prefix.
std::optional<std::string> strip_path_prefix(std::string_view root, std::string_view path);

// False for a relative path; otherwise both normalised and compared. No file system access.
bool is_path_within(std::string_view root, std::string_view path);

// The operating system's canonical form of an existing path. The error is the system's
// text, "No such file or directory (os error 2)".
GuardResult<std::string> canonicalize_path(fs::Filesystem& fs, const std::string& path);

// Canonicalises a path that need not exist yet: the deepest existing ancestor is resolved
// and the missing components appended; dangling links are followed by hand, at most 32.
GuardResult<std::string> canonicalize_with_hop_limit(fs::Filesystem& fs, const std::string& path);

// The full containment check in one root; gives the resolved path.
GuardResult<std::string> check_path_in_root(fs::Filesystem& fs, const std::string& root, const std::string& path);

// The same resolution without a containment test.
GuardResult<std::string> resolve_under_root(fs::Filesystem& fs, const std::string& root, const std::string& path);

// The workspace first, then (absolute paths only) the second root.
GuardResult<ResolvedPath> resolve_workspace_path(fs::Filesystem& fs, const std::string& workspace_root,
                                                 const std::optional<std::string>& second_root,
                                                 const std::string& path);

// resolve_workspace_path; a path outside both roots resolves as `outside` when allowed.
GuardResult<ResolvedPath> resolve_tool_path(fs::Filesystem& fs, const std::string& workspace_root,
                                            const std::optional<std::string>& second_root, const std::string& path,
                                            bool allow_outside);

}  // namespace host::tools
