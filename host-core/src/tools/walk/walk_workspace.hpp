#pragma once
// The in-process walk of a search root: the files that the ignore rules let through and the
// pattern matches, newest first.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/fs.hpp"
#include "tools/glob/glob.hpp"

namespace host::tools {

struct WalkedFile {
  std::string path;
  std::int64_t mtime_ms = 0;  // the Unix epoch when the metadata cannot be read
  bool is_symlink = false;    // reached through a link of its own name
  bool timed = true;          // mtime_ms was read (see WalkRequest::types_only)
};

struct WalkResult {
  std::vector<WalkedFile> files;
  bool truncated = false;  // the walk stopped at its cap
};

inline constexpr std::size_t kGlobWalkCap = 8000;
inline constexpr std::size_t kGrepWalkCap = 20000;

struct WalkRequest {
  std::string root;
  std::string ignore_root;
  bool include_ignored = false;
  const GlobMatcher* filter = nullptr;  // on the path below the root, else on the file name
  std::size_t cap = kGlobWalkCap;
  std::optional<std::string> data_dir;  // where the user-wide ignore file lives
  // The approved root the walk root lies beneath: folders are listed beneath it, so a
  // folder swapped for a link is never walked into.
  std::optional<std::string> anchor = std::nullopt;
  // Given each file in walk order as the walk takes it, in place of the list (which then
  // stays empty); false stops the walk.
  std::function<bool(WalkedFile&&)> each_file = nullptr;
  // Asked before each folder is listed: true leaves its files untimed, for whoever opens them
  // to time (see WalkBuilder::types_only).
  std::function<bool()> types_only = nullptr;
  // Ends the walk at the next entry.
  std::stop_token stop = {};
  // Threads that list folders; 0 for walk_threads().
  std::size_t threads = 0;
};

WalkResult walk_workspace(fs::Filesystem& fs, const WalkRequest& request);

// Newest first; equal times by path, component by component.
bool newer_first(std::int64_t a_time, std::string_view a_path, std::int64_t b_time, std::string_view b_path);

// Bytewise comparison of the components of two "/" paths.
int compare_by_component(std::string_view a, std::string_view b);

}  // namespace host::tools
