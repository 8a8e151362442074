#pragma once
// The workspace security denylist (private keys, .env files, credential bundles, the Git
// object store) and the default ignored names of workspace walks.
// Constant tables and pure tests on names; safe from any thread. Every file tool asks it
// before it reads, lists or searches a file.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tools/hashline/tool_error.hpp"

namespace host::tools {

// A private key, .env file or credential bundle by its name alone (letters A-Z folded).
bool is_denied_file_name(std::string_view name);

// The last component is a denied name, or the path lies in a `.git/objects` store.
bool is_denied_path(std::string_view path);

// is_denied_path for a run of paths, most in the folder of the one before: the folder's part
// of the test is taken once per folder.
class DeniedPaths {
 public:
  bool denied(std::string_view path);

 private:
  std::string folder_;
  bool known_ = false;
  bool in_store_ = false;    // the folder lies in a .git/objects store
  bool git_folder_ = false;  // the folder is a .git folder, whose "objects" is the store
};

// WORKSPACE_PATH_DENIED, quoting the path as the tool call gave it.
hashline::ToolError workspace_path_denied_error(std::string_view path_as_given);

// A regular file with more than one name: its other names cannot be listed cheaply, so one
// of them may be a denied name (`ln .env notes.txt`). Folders always have several links.
bool is_multiply_linked(bool is_regular_file, std::uint64_t links);

// WORKSPACE_PATH_DENIED for such a file, saying why.
hashline::ToolError hard_link_denied_error(std::string_view path_as_given, std::uint64_t links);

// Build, dependency and cache folders a walk skips unless its path was named explicitly.
bool is_default_ignored_name(std::string_view dir_name);
// Those folder names, in their fixed order.
std::span<const std::string_view> default_ignored_names();

// Editor and OS litter and log files a walk skips unless its path was named explicitly.
bool is_default_ignored_file_name(std::string_view file_name);

}  // namespace host::tools
