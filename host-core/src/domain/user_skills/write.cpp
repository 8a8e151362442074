/*
 * Adds a skill document to a level and takes one away, with the capability state following the
 * disk. A creation settles the id and refuses duplicates and oversized text before it touches the
 * disk, writes the document, and then has finish_new_skill record the off switch and the group. A
 * removal goes by the record a lookup gives, deletes the file or folder first and drops the group
 * entry after it.
 */
#include <fmt/format.h>

#include "core/base/case.hpp"
#include "domain/agent_capabilities/ids.hpp"
#include "core/base/utf8.hpp"
#include "domain/user_skills/user_skills.hpp"

namespace host::user_skills {
namespace {

using agent_capabilities::kMaxIdLength;
using records::UserSkill;

std::unexpected<Error> invalid(std::string message) {
  return std::unexpected(Error(ErrorCode::skill_invalid, "SKILL_INVALID: " + message));
}

}  // namespace

Result<UserSkill> create_skill(State& state, const records::UserSkillInput& in, fs::Filesystem& fs) {
  auto parsed = parse_skill_level(in.level, in.projectPath);
  if (!parsed) return std::unexpected(parsed.error());
  const CapabilityLevel level = parsed->level;
  const ProjectPath project = parsed->project;
  std::optional<std::string> group;
  if (in.group) {
    // A blank group comes back as none, so it counts as absent and finish_new_skill records
    // nothing for it.
    auto g = validate_group_name(*in.group);
    if (!g) return std::unexpected(g.error());
    group = *g;
  }
  auto dir = agent_capabilities::resolve_capability_dir(level, project, "skills");
  if (!dir) return std::unexpected(dir.error());
  std::string_view trimmed = base::trim(in.name.value_or(""));
  const std::string name(trimmed.substr(0, base::prefix_bytes(trimmed, 120)));
  if (name.empty()) return invalid("name is required");
  // The name decides the id: a valid slug wins even when the caller sent an id. in.id is used only
  // when the slug is not valid, and the fallback only when in.id is absent or invalid too.
  std::string id = agent_capabilities::slugify_id(name, kMaxIdLength);
  if (!agent_capabilities::is_valid_capability_id(id, kMaxIdLength)) {
    if (in.id && agent_capabilities::is_valid_capability_id(*in.id, kMaxIdLength))
      id = *in.id;
    else
      id = agent_capabilities::capability_id_from_name_or_path(name, *dir + "/skill.md", kMaxIdLength);
  }
  if (!agent_capabilities::is_valid_capability_id(id, kMaxIdLength)) return invalid("invalid id");
  ProjectPath context;
  if (project) context = agent_capabilities::path_to_slash_string(*project);
  auto listed = list_skills(state, level, project, context, fs);
  if (!listed) return std::unexpected(listed.error());
  // The id alone would miss a document named differently from its id: one listed with id "x" and
  // name "Deploy" refuses a new "deploy". Only ASCII letters are compared without case.
  for (const auto& s : *listed)
    if (s.id == id || base::ascii_iequal(s.name, name)) return invalid("a skill with this name already exists at this level");
  // 127 listed skills let one more in, 128 do not.
  if (listed->size() >= kMaxSkillsPerLevel) return invalid(fmt::format("at most {} skills", kMaxSkillsPerLevel));
  const std::string body = in.body && !base::trim(*in.body).empty()
                               ? *in.body
                               : fmt::format("# {}\n\nDescribe the steps the agent should follow when this skill applies.\n", name);
  std::optional<std::string> description;
  if (in.description) {
    std::string_view d = base::trim(*in.description);
    if (!d.empty()) description = std::string(d.substr(0, base::prefix_bytes(d, 400)));
  }
  const std::string text = render_skill_document(name, description, body);
  // Measured on the rendered text, so the name and description count too; exactly 131072 bytes
  // still pass.
  if (text.size() > kMaxDocumentBytes) return invalid(fmt::format("document exceeds {} bytes", kMaxDocumentBytes));
  if (auto st = fs::create_dirs(fs, *dir); !st) return std::unexpected(st.error());
  std::string path = *dir + "/" + id + ".md";
  const std::string shape(base::trim(in.shape.value_or("")));
  if (shape == "directory" || shape == "dir") {
    const std::string package = *dir + "/" + id;
    if (fs.stat(package, false).exists) return invalid("a skill package already exists at " + package);
    if (auto st = fs.mkdir(package); !st) return std::unexpected(st.error());
    path = package + "/SKILL.md";
  }
  // atomic_write renames over whatever holds the path, so a document the listing did not give
  // would be lost without this check.
  if (fs.stat(path, false).exists) return invalid("a document already exists at " + path);
  if (auto st = fs::atomic_write(fs, path, text); !st) return std::unexpected(st.error());
  return finish_new_skill(state, id, level, project, context, in.enabled, group, "created skill was not found", fs);
}

Result<UserSkill> finish_new_skill(State& state, std::string_view id, CapabilityLevel level, const ProjectPath& project,
                                   const ProjectPath& context, std::optional<bool> enabled,
                                   const std::optional<std::string>& group, std::string_view missing, fs::Filesystem& fs) {
  // Only an explicit false is stored; absent and true both leave the state alone.
  if (enabled && !*enabled) {
    if (auto st = agent_capabilities::set_enabled_state(state.skills, agent_capabilities::kSkillsKind, level, id, project,
                                                        false, fs);
        !st)
      return std::unexpected(st.error());
  }
  if (group) {
    if (auto st = agent_capabilities::set_skill_group(state.skill_groups, level, id, context, group, fs); !st)
      return std::unexpected(st.error());
  }
  // Looked up after both changes, so the returned record is the one listed with them in place.
  auto found = find_skill(state, id, level, project, fs);
  if (!found) return std::unexpected(found.error());
  if (!*found) return invalid(std::string(missing));
  return std::move(**found);
}

Result<bool> remove_skill(State& state, std::string_view id, LevelChoice level, const ProjectPath& project,
                          fs::Filesystem& fs) {
  auto found = find_skill(state, id, level, project, fs);
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  const UserSkill& s = **found;
  // The record's own level and project are used from here on, because the level asked for may be
  // none.
  auto lvl = agent_capabilities::parse_level(s.level.value_or("global"));
  if (!lvl) return std::unexpected(lvl.error());
  auto dir = agent_capabilities::resolve_capability_dir(*lvl, s.projectPath, "skills");
  if (!dir) return std::unexpected(dir.error());
  const std::string parent = fs::parent_of(s.path);
  // With /s as the skills folder, /s/a/SKILL.md takes the folder /s/a with it, while /s/a.md,
  // /s/SKILL.md and /s/x/a/SKILL.md lose just the file. The skills folder itself is therefore
  // never handed to remove_tree.
  const bool package = s.path.ends_with("/SKILL.md") && fs::parent_of(parent) == *dir;
  // remove_tree never follows a link: a linked package loses the link, its target stays.
  if (auto st = package ? fs.remove_tree(parent) : fs.unlink(s.path); !st && !fs::is_not_found(st.error()))
    return fail(fmt::format("remove {}: {}", package ? parent : s.path, fs::os_error_text(st.error())));
  // Also reached when the document was already gone, so its group entry does not outlive it.
  if (auto st = agent_capabilities::remove_group_entry(state.skill_groups, *lvl, s.id, s.projectPath, fs); !st)
    return std::unexpected(st.error());
  if (auto again = find_skill(state, s.id, *lvl, s.projectPath, fs); !again) return std::unexpected(again.error());
  return true;
}

}  // namespace host::user_skills
