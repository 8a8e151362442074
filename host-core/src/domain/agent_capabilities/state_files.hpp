#pragma once
// The enabled flags and skill groups, kept apart from the capability files in small state
// files under the data folder. Only departures from the default (enabled, no group) are stored.
// The loaded CapabilityState lives in the HostState and changes only under its lock; each
// save rewrites its whole state file atomically.
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "domain/agent_capabilities/document_memo.hpp"
#include "domain/agent_capabilities/project_path.hpp"
#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/capability_state.hpp"

namespace host::agent_capabilities {

inline constexpr std::string_view kMcpKind = "mcp";
inline constexpr std::string_view kSkillsKind = "skills";
inline constexpr std::string_view kSkillBuiltinsKind = "skill-builtins";
inline constexpr std::string_view kSkillGroupsKind = "skill-groups";
inline constexpr std::string_view kSubagentsKind = "subagents";
inline constexpr std::string_view kSubagentBuiltinsKind = "subagent-builtins";

struct EnabledState {
  std::string path;
  records::StateFile file;
};

struct GroupState {
  std::string path;
  records::GroupStateFile file;
};

// The six files, as the host state owns them.
struct CapabilityState {
  EnabledState mcp, skills, skill_builtins, subagents, subagent_builtins;
  GroupState skill_groups;
  DocumentMemo skill_documents;  // not a file: what skill listings learnt
};

using ProjectPath = std::optional<std::string>;

// One that exists but does not read is kept as "<name>.json.corrupt" and counts as empty, so
// the next save cannot overwrite the only copy.
EnabledState load_state_file(const std::string& data_dir, std::string_view kind, fs::Filesystem& fs = fs::real());
GroupState load_group_state_file(const std::string& data_dir, fs::Filesystem& fs = fs::real());
// All six, in start-up order.
CapabilityState load_capability_state(const std::string& data_dir, fs::Filesystem& fs = fs::real());

Status save_state_file(const EnabledState& state, fs::Filesystem& fs = fs::real());
Status save_group_state_file(const GroupState& state, fs::Filesystem& fs = fs::real());

std::string make_state_key(std::string_view kind, CapabilityLevel level, std::string_view id, const ProjectPath& project);

bool is_enabled(const EnabledState& state, std::string_view kind, CapabilityLevel level, std::string_view id,
                const ProjectPath& project);
Status set_enabled_state(EnabledState& state, std::string_view kind, CapabilityLevel level, std::string_view id,
                         const ProjectPath& project, bool enabled, fs::Filesystem& fs = fs::real());
Status move_state_entry(EnabledState& state, std::string_view kind, CapabilityLevel old_level, std::string_view old_id,
                        const ProjectPath& old_project, CapabilityLevel new_level, const ProjectPath& new_project,
                        std::string_view new_id, bool enabled, fs::Filesystem& fs = fs::real());
Status prune_state_entries(EnabledState& state, std::string_view kind, CapabilityLevel level, const ProjectPath& project,
                           const std::set<std::string>& present, fs::Filesystem& fs = fs::real());
Status remove_state_entry(EnabledState& state, std::string_view kind, CapabilityLevel level, std::string_view id,
                          const ProjectPath& project, fs::Filesystem& fs = fs::real());
std::vector<std::string> list_disabled_builtins(const EnabledState& state, std::string_view kind, CapabilityLevel level);

std::optional<std::string> find_skill_group(const GroupState& state, CapabilityLevel level, std::string_view id,
                                            const ProjectPath& project);
Status set_skill_group(GroupState& state, CapabilityLevel level, std::string_view id, const ProjectPath& project,
                       const std::optional<std::string>& group, fs::Filesystem& fs = fs::real());
Status prune_group_entries(GroupState& state, CapabilityLevel level, const ProjectPath& project,
                           const std::set<std::string>& present, fs::Filesystem& fs = fs::real());
Status remove_group_entry(GroupState& state, CapabilityLevel level, std::string_view id, const ProjectPath& project,
                          fs::Filesystem& fs = fs::real());

}  // namespace host::agent_capabilities
