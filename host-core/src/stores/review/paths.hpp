#pragma once
// Paths of the review snapshots: a stored path checked against its workspace, and the path
// a snapshot stores.
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"

namespace host::review {

// "a/./b/../c" -> "a/c", doubled slashes collapsed; ".." never climbs above "/".
std::string normalize_path(std::string_view path);

// The canonical form of the longest existing prefix followed by the rest. Fails when a
// component exists but cannot be resolved (a dangling link, no access), so the result never
// names something through an unresolved link.
Result<std::string> weakly_canonical(const std::string& absolute, fs::Filesystem& fs = fs::real());

// A relative path is joined to `root`; the result must lie inside the canonical root.
Result<std::string> check_path_in_root(const std::string& root, std::string_view path,
                                       fs::Filesystem& fs = fs::real());

// The "path" stored with a snapshot: relative to the canonical workspace folder, else to the
// folder as given, else the full path; as text with "/" separators.
std::string display_path(const std::string& workspace, const std::string& target, fs::Filesystem& fs = fs::real());

}  // namespace host::review
