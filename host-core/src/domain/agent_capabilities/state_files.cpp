/*
 * Loads, queries, edits and saves the enabled flags and skill groups. Entries are maps keyed by
 * the JSON text from make_state_key; lookups match that text exactly, while removal and pruning
 * parse it and compare paths case-blind. Editing functions change the map in memory first and then
 * write the whole file, returning the status of that save. Those that find nothing to remove skip
 * the write.
 */
#include "domain/agent_capabilities/state_files.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "domain/agent_capabilities/levels.hpp"
#include "domain/agent_capabilities/state_upkeep.hpp"
#include "core/base/utf8.hpp"
#include "core/logging/logging.hpp"
#include "core/records/json_writer.hpp"

namespace host::agent_capabilities {
namespace {

std::string state_path(const std::string& data_dir, std::string_view kind) {
  return data_dir + "/agent-capabilities/" + std::string(kind) + ".json";
}

// The text of the file, or none when it is missing; a file that is there but does not read or
// decode is moved aside.
template <typename File, typename Parse>
File load_file(const std::string& path, Parse parse, fs::Filesystem& fs) {
  auto text = fs.read_file(path);
  // A missing file is the normal state before the first save, so it gives an empty map with no
  // warning.
  if (!text && fs::is_not_found(text.error())) return {};
  std::string problem;
  if (!text) {
    problem = text.error().chain();
  } else if (auto decoded = parse(*text)) {
    return std::move(*decoded);
  } else {
    problem = decoded.error();
  }
  const std::string aside = path + ".corrupt";
  // The outcome of the move goes into the warning as kept_as; loading goes on with an empty map
  // either way.
  auto moved = fs.rename(path, aside);
  logging::get("yorl_vode_host_core::agent_capabilities")
      ->warn("capability state file unreadable, starting empty path={} kept_as={} error={}", path,
             moved ? aside : std::string("(not moved: ") + moved.error().chain() + ")", problem);
  return {};
}

template <typename Map>
Status save_values(const std::string& path, const Map& values, fs::Filesystem& fs) {
  // "values" starts as an object so that an empty map is written as {} and not as null.
  nlohmann::json doc = {{"values", nlohmann::json::object()}};
  for (const auto& [key, value] : values) doc["values"][key] = value;
  if (auto st = fs::create_dirs(fs, fs::parent_of(path)); !st) return st;
  return fs::atomic_write(fs, path, doc.dump(2));
}

// No project stays no project; it is not the same as an empty path, which would still put a
// project_path into the key.
std::optional<std::string> normalised(const ProjectPath& project) {
  if (!project) return std::nullopt;
  return path_to_slash_string(*project);
}

// Null means that nothing is stored, which callers must tell apart from a stored false. The
// pointer leads into the map and is good until that entry is erased.
const bool* find_flag(const EnabledState& state, const std::string& key) {
  auto it = state.file.values.find(key);
  return it == state.file.values.end() ? nullptr : &it->second;
}

}  // namespace

EnabledState load_state_file(const std::string& data_dir, std::string_view kind, fs::Filesystem& fs) {
  EnabledState out{state_path(data_dir, kind), {}};
  out.file = load_file<records::StateFile>(out.path, records::parse_state_file, fs);
  return out;
}

GroupState load_group_state_file(const std::string& data_dir, fs::Filesystem& fs) {
  GroupState out{state_path(data_dir, kSkillGroupsKind), {}};
  out.file = load_file<records::GroupStateFile>(out.path, records::parse_group_state_file, fs);
  return out;
}

// skill_documents has no file behind it and starts out default-built.
CapabilityState load_capability_state(const std::string& data_dir, fs::Filesystem& fs) {
  CapabilityState out;
  out.mcp = load_state_file(data_dir, kMcpKind, fs);
  out.skills = load_state_file(data_dir, kSkillsKind, fs);
  out.skill_builtins = load_state_file(data_dir, kSkillBuiltinsKind, fs);
  out.skill_groups = load_group_state_file(data_dir, fs);
  out.subagents = load_state_file(data_dir, kSubagentsKind, fs);
  out.subagent_builtins = load_state_file(data_dir, kSubagentBuiltinsKind, fs);
  return out;
}

Status save_state_file(const EnabledState& state, fs::Filesystem& fs) {
  return save_values(state.path, state.file.values, fs);
}

Status save_group_state_file(const GroupState& state, fs::Filesystem& fs) {
  return save_values(state.path, state.file.values, fs);
}

// The member order kind, level, id, project_path is part of the key: lookups compare text, so
// another order or added spaces would miss the entries already stored. An override for one project
// reads {"kind":"skills","level":"global","id":"lint","project_path":"/work/app"}; without a
// project the last member is left out. The path is put in slash form but keeps its letter case.
std::string make_state_key(std::string_view kind, CapabilityLevel level, std::string_view id, const ProjectPath& project) {
  std::string out = "{\"kind\":";
  records::append_json_string(out, kind);
  out += ",\"level\":";
  records::append_json_string(out, level_text(level));
  out += ",\"id\":";
  records::append_json_string(out, id);
  if (project) {
    out += ",\"project_path\":";
    records::append_json_string(out, path_to_slash_string(*project));
  }
  out += '}';
  return out;
}

bool is_enabled(const EnabledState& state, std::string_view kind, CapabilityLevel level, std::string_view id,
                const ProjectPath& project) {
  // A project capability has just its own entry and never falls back to a global one.
  if (level == CapabilityLevel::project) {
    const bool* flag = find_flag(state, make_state_key(kind, level, id, project));
    return flag ? *flag : true;
  }
  if (project) {
    // For a global capability the project's override wins over the global flag, in both
    // directions: with the global flag false and true stored for "/work/app", it is on there and
    // off elsewhere.
    if (const bool* own = find_flag(state, make_state_key(kind, level, id, project))) return *own;
  }
  const bool* global = find_flag(state, make_state_key(kind, level, id, std::nullopt));
  return global ? *global : true;
}

Status set_enabled_state(EnabledState& state, std::string_view kind, CapabilityLevel level, std::string_view id,
                         const ProjectPath& project, bool enabled, fs::Filesystem& fs) {
  const std::string key = make_state_key(kind, level, id, normalised(project));
  auto& values = state.file.values;
  // These entries have enabled as their default, so only false is stored and enabling erases the
  // entry.
  if (level == CapabilityLevel::project || !project) {
    if (enabled)
      values.erase(key);
    else
      values[key] = false;
  } else {
    const bool* global = find_flag(state, make_state_key(kind, level, id, std::nullopt));
    // An override is kept only while it differs from the global flag at the time of the call. With
    // global false, enabling for a project stores true, and disabling it there again erases that
    // entry. Later changes to the global flag leave stored overrides as they are.
    if (enabled == (global ? *global : true))
      values.erase(key);
    else
      values[key] = enabled;
  }
  return save_state_file(state, fs);
}

Status remove_state_entry(EnabledState& state, std::string_view kind, CapabilityLevel level, std::string_view id,
                          const ProjectPath& project, fs::Filesystem& fs) {
  SingleEntryRequest request{kind, level, id, project};
  // At global level this also takes the overrides that projects hold for the id, since
  // matches_single ignores the path there. Keys that do not parse go too.
  if (remove_matching(state.file.values, [&](std::string_view key) { return matches_single(key, request); }) == 0)
    return {};
  return save_state_file(state, fs);
}

Status move_state_entry(EnabledState& state, std::string_view kind, CapabilityLevel old_level, std::string_view old_id,
                        const ProjectPath& old_project, CapabilityLevel new_level, const ProjectPath& new_project,
                        std::string_view new_id, bool enabled, fs::Filesystem& fs) {
  // The old entry goes before the new one is written. When both have the same key, the other order
  // would erase the flag just set.
  if (auto st = remove_state_entry(state, kind, old_level, old_id, old_project, fs); !st) return st;
  // A global target drops the project, so the flag becomes the global one and not an override for
  // that project.
  const ProjectPath target = new_level == CapabilityLevel::project ? new_project : std::nullopt;
  return set_enabled_state(state, kind, new_level, new_id, target, enabled, fs);
}

Status prune_state_entries(EnabledState& state, std::string_view kind, CapabilityLevel level, const ProjectPath& project,
                           const std::set<std::string>& present, fs::Filesystem& fs) {
  const ProjectPath path = normalised(project);
  // The request holds references, so `path` and `present` must outlive it. An id not in `present`
  // loses its entry, so the set must come from a complete listing.
  StaleEntryRequest request{kind, level, path, present};
  if (remove_matching(state.file.values, [&](std::string_view key) { return matches_stale(key, request); }) == 0)
    return {};
  return save_state_file(state, fs);
}

std::vector<std::string> list_disabled_builtins(const EnabledState& state, std::string_view kind, CapabilityLevel level) {
  std::vector<std::string> ids;
  for (const auto& [text, enabled] : state.file.values) {
    if (enabled) continue;
    auto key = records::parse_state_key(text);
    // Project overrides are passed over: the result tells what is off for the level as a whole.
    if (!key || key->kind != kind || key->level != level_text(level) || key->project_path) continue;
    ids.push_back(key->id);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<std::string> find_skill_group(const GroupState& state, CapabilityLevel level, std::string_view id,
                                            const ProjectPath& project) {
  auto it = state.file.values.find(make_state_key(kSkillGroupsKind, level, id, project));
  if (it == state.file.values.end()) return std::nullopt;
  return it->second;
}

Status set_skill_group(GroupState& state, CapabilityLevel level, std::string_view id, const ProjectPath& project,
                       const std::optional<std::string>& group, fs::Filesystem& fs) {
  const std::string key = make_state_key(kSkillGroupsKind, level, id, project);
  auto& values = state.file.values;
  // No group and a blank one mean the same: the entry is erased.
  const std::string name = group ? std::string(base::trim(*group)) : std::string();
  if (!name.empty()) {
    // An unchanged name returns early and spares rewriting the file.
    if (auto it = values.find(key); it != values.end() && it->second == name) return {};
    values[key] = name;
  } else {
    if (values.erase(key) == 0) return {};
  }
  return save_group_state_file(state, fs);
}

Status prune_group_entries(GroupState& state, CapabilityLevel level, const ProjectPath& project,
                           const std::set<std::string>& present, fs::Filesystem& fs) {
  const ProjectPath path = normalised(project);
  // Groups go stale by the same rule as the enabled flags, under their own kind.
  StaleEntryRequest request{kSkillGroupsKind, level, path, present};
  if (remove_matching(state.file.values, [&](std::string_view key) { return matches_stale(key, request); }) == 0)
    return {};
  return save_group_state_file(state, fs);
}

Status remove_group_entry(GroupState& state, CapabilityLevel level, std::string_view id, const ProjectPath& project,
                          fs::Filesystem& fs) {
  // As with the flags, removing a global skill also takes its entries stored with a project.
  SingleEntryRequest request{kSkillGroupsKind, level, id, project};
  if (remove_matching(state.file.values, [&](std::string_view key) { return matches_single(key, request); }) == 0)
    return {};
  return save_group_state_file(state, fs);
}

}  // namespace host::agent_capabilities
