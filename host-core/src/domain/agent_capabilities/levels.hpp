#pragma once
// Where each level's capability files live, and the sorted listing of a capability folder.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/agent_capabilities/project_path.hpp"
#include "core/error/error.hpp"
#include "core/fs/fs.hpp"

namespace host::agent_capabilities {

std::string_view level_text(CapabilityLevel level);

// "global" or "project", exactly.
Result<CapabilityLevel> parse_level(std::string_view text);

// The level's root joined with `kind` ("skills", "servers" or "subagents"); not created.
Result<std::string> resolve_capability_dir(CapabilityLevel level, const std::optional<std::string>& project_path,
                                           std::string_view kind);

// Regular files (through links) directly inside `dir` whose extension matches case-blind,
// sorted by name. `complete` is cleared when a folder that exists could not be listed, so a
// caller never prunes the state of what it could not see.
struct Listing {
  std::vector<std::string> paths;
  bool complete = true;
};
Listing list_dir_sorted(const std::string& dir, std::string_view extension, fs::Filesystem& fs = fs::real());

// Last modification as RFC 3339 with "+00:00"; the epoch when the file cannot be read.
std::string file_modified_at(const std::string& path, fs::Filesystem& fs = fs::real());
// The same text of a modification time already known, in nanoseconds since the epoch.
std::string modified_at_text(std::int64_t mtime_ns);

}  // namespace host::agent_capabilities
