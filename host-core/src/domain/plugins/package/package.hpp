#pragma once
// The .kivplug package: a zip archive of stored entries read by walking its local headers
// (the central directory is never read), the writer of such archives, the resolution of
// package-relative paths, the search for the folder holding manifest.json, and the copier
// that brings a folder tree in under the same limits.
// No state, no lock. An entry path that would land outside the target folder is refused,
// never written.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"

namespace host::plugins::package {

inline constexpr std::uint64_t kMaxPackageBytes = 52428800;
inline constexpr std::uint64_t kMaxPackageFiles = 2000;

// A "PLUGIN_INVALID: <what>" failure.
Error invalid(std::string_view what);

// The refusal of anything but regular files and folders in a package.
Error not_regular();

// Opens a file for reading without blocking on a FIFO and refuses, before a byte is read,
// anything that is not a regular file (a folder passes: its read fails as the system says).
Result<std::unique_ptr<fs::ReadableFile>> open_regular_file(fs::Filesystem& fs, const std::string& path,
                                                            bool follow_links);
// A regular file's bytes, read to at most one byte past the package limit: enough to refuse
// a file that is too big without reading a huge one whole.
Result<std::string> read_regular_file(fs::Filesystem& fs, const std::string& path, bool follow_links = true);

// `relative` under `root`: "\" counts as "/", "." parts vanish; an absolute path, a ":",
// "..", or a part holding a control character is refused. Pure path arithmetic.
Result<std::string> check_package_path(const std::string& root, std::string_view relative);

// Writes the archive's folders and files under `dest` (which exists). Files written before
// a failure stay; the caller removes its staging folder.
Status extract_package_zip(fs::Filesystem& fs, std::string_view archive, const std::string& dest);

// The folder holding manifest.json: `extract_dir` itself, else the first folder directly in it.
Result<std::string> find_package_root(fs::Filesystem& fs, const std::string& extract_dir);

// How files reach the destination: their bytes copied, or (for a private staging tree that
// is removed afterwards) a second name for the same file where the filesystem allows it.
enum class Transfer { copy, link };

// Copies the tree under `src` into the existing folder `dest`, leaving out node_modules and
// .git at any depth and refusing links and anything but regular files and folders. The
// counters are shared by every level of one copy; the byte counter counts the bytes copied.
Status walk_package_dir(fs::Filesystem& fs, const std::string& src, const std::string& dest, std::uint64_t& files,
                        std::uint64_t& bytes, Transfer transfer = Transfer::copy);

// Creates `dest` with its parents, then walks `src` into it with fresh counters.
Status copy_package_dir(fs::Filesystem& fs, const std::string& src, const std::string& dest,
                        Transfer transfer = Transfer::copy);

// Brings a private staging tree (already checked against the limits, holding no links) to
// `dest`: moved there whole, then node_modules and .git dropped at any depth, as the copy
// would have left them out. Where it cannot be moved, it is copied.
Status move_package_dir(fs::Filesystem& fs, const std::string& src, const std::string& dest);

// A stored zip of the given (name, bytes) files, with central directory and end record.
std::string build_stored_zip(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace host::plugins::package
