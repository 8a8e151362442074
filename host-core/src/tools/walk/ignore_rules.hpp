#pragma once
// The default ignore rules of workspace walks and the files that add to them, for the
// in-process walker and as arguments of the external search program.
#include <optional>
#include <string>
#include <vector>

#include "core/fs/fs.hpp"
#include "tools/walk/walk.hpp"

namespace host::tools {

inline constexpr const char* kWorkspaceIgnoreFile = ".yorl-workignore";
inline constexpr const char* kUserIgnoreFile = "ignore";

// Whether a walk yields an entry (and descends into a folder): build and dependency
// folders, litter and logs go unless include-ignored; denied files go always.
bool walk_entry_filter(bool include_ignored, const WalkEntry& entry);

// The workspace ignore file and the user-wide one in the host's data directory, each
// only when it is a regular file, in this order.
std::vector<std::string> existing_ignore_files(fs::Filesystem& fs, const std::string& ignore_root,
                                               const std::optional<std::string>& data_dir);

// Without include-ignored adds those ignore files; in both cases installs walk_entry_filter.
WalkBuilder& add_ignore_files(fs::Filesystem& fs, WalkBuilder& builder, const std::string& ignore_root,
                              bool include_ignored, const std::optional<std::string>& data_dir);

// The same rules as "--glob" and "--ignore-file" arguments of the search program.
std::vector<std::string> build_ignore_rules(fs::Filesystem& fs, const std::string& ignore_root, bool include_ignored,
                                            const std::optional<std::string>& data_dir);

}  // namespace host::tools
