#pragma once
// The directory walker of the search tools: depth first, in the order the file system lists
// entries, links never followed, honouring .gitignore (inside a Git working tree), .ignore,
// the repository's info/exclude, the user's global Git excludes and added ignore files.
// Hidden (dot) entries are walked like any other.
// Read-only and lock-free; it visits on the calling thread while a few others list folders
// ahead, and never leaves the root it was given.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/beneath.hpp"

namespace host::tools {

struct WalkEntry {
  std::string path;         // absolute
  std::string name;         // last component
  std::string parent_name;  // last component of the folder it lies in
  bool is_dir = false;      // a folder, not a link to one
  bool is_symlink = false;
  bool is_file = false;     // a regular file, not a link to one
  std::int64_t mtime_ms = 0;  // of the entry itself
  bool timed = true;          // mtime_ms was read; false when its folder was listed by types
  std::uint64_t links = 0;    // hard links of the entry itself; 0 when not read (untimed)
};

using EntryFilter = std::function<bool(const WalkEntry&)>;

struct WalkBuilder {
  std::string root;
  // Ignore files of the folders above the root count too.
  bool read_parent_ignores = true;
  // Added ignore files, each with its own folder as the base of its patterns.
  std::vector<std::string> ignore_files;
  // Decides for every entry below the root whether it is yielded and, for a folder,
  // whether the walk descends into it.
  EntryFilter filter;
  // Folders (and ignore files) at or below this approved root are read beneath it, never
  // through a link swapped in under their names.
  std::optional<std::string> anchor;
  // Asked before each folder: true lists it by the entry types its listing gives, leaving
  // its entries untimed (no look at each of them).
  std::function<bool()> types_only;
  // Threads that list folders, the visiting one included; 0 for walk_threads().
  std::size_t threads = 0;
};

// Threads a walk, and a search of what it finds, runs on: the cores this process may use,
// at most 12.
std::size_t walk_threads();

// Calls `visit` for every entry below the root that the rules let through; `visit` answers
// false to stop the walk. Unreadable folders and ignore files are passed over.
void walk(fs::Filesystem& fs, const WalkBuilder& builder, const std::function<bool(const WalkEntry&)>& visit);

}  // namespace host::tools
