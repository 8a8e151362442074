#pragma once
// Where the user's memory lives in the data folder: the global scope "memory", one scope per
// project "projects/<key>/memory", the key made from the project's folder, and the test of
// whether a file path lies inside one of them.
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"

namespace host::user_memory {

inline constexpr std::size_t kMaxKeyBytes = 200;

// "<data>/memory" for "global", "<data>/projects/<trimmed id>/memory" for "project"; fails with
// "invalid memory scope", "projectId required" or "invalid projectId". Touches no file.
Result<std::string> resolve_scope_dir(const std::string& data_dir, std::string_view scope,
                                      const std::optional<std::string>& project_id);

// resolve_scope_dir, refused when a folder on the way is a link, then created with its parents.
Result<std::string> open_scope_dir(const std::string& data_dir, std::string_view scope,
                                   const std::optional<std::string>& project_id, fs::Filesystem& fs = fs::real());

// Refuses a scope folder below the data folder when any component on the way (memory,
// projects/<key>, its memory) is a symbolic link: "memory folder is a symbolic link".
// Missing components pass; nothing is read or written through a link.
Status check_scope_links(const std::string& data_dir, const std::string& scope_dir, fs::Filesystem& fs = fs::real());

// "<data>/projects/<key>/memory"; no checks.
std::string memory_dir(const std::string& data_dir, std::string_view key);

// The folder name of a project: its real path (the text as given when that cannot be resolved),
// every character but an ASCII letter or digit as '-', over 200 bytes cut with a djb2 suffix.
std::string project_key_for_path(const std::string& project_path, fs::Filesystem& fs = fs::real());

struct MemoryPathClass {
  enum class Kind { none, global, project };
  Kind kind = Kind::none;
  std::string key;  // the project key for Kind::project
};

// Whether `path` lies in the global scope, in a project scope (and whose), or in neither.
MemoryPathClass classify_memory_path(const std::string& data_dir, const std::string& path,
                                     fs::Filesystem& fs = fs::real());

// A character below U+0020 or from U+007F to U+009F: a NUL would cut a path short.
bool has_control_character(std::string_view text);

// "a/b" from a folder and a name, without doubling the slash.
std::string join(std::string_view folder, std::string_view name);

// A file-system failure under a context: "<context>: <the system's text>".
Error with_context(const Error& cause, std::string context);

}  // namespace host::user_memory
