/*
 * Changes a skill's document in place and stores its enabled flag and group in the state. What the
 * input leaves out is taken from the document or the current record. The new text is checked in
 * full before the backup and the write, so a refused input leaves the document untouched.
 */
#include <fmt/format.h>

#include "domain/agent_capabilities/front_matter.hpp"
#include "domain/agent_capabilities/ids.hpp"
#include "core/base/utf8.hpp"
#include "domain/user_skills/user_skills.hpp"

namespace host::user_skills {
namespace {

std::unexpected<Error> invalid(std::string message) {
  return std::unexpected(Error(ErrorCode::skill_invalid, "SKILL_INVALID: " + message));
}

// Trimming comes first, so surrounding blanks do not use up the limit.
std::string cut(std::string_view text, std::size_t max) {
  std::string_view t = base::trim(text);
  return std::string(t.substr(0, base::prefix_bytes(t, max)));
}

}  // namespace

// Keeps one copy per id, which the next backup replaces. A document that is itself a link is
// skipped and reported as success.
Status backup_skill_document(const std::string& path, std::string_view id, std::string_view text, fs::Filesystem& fs) {
  if (fs.stat(path, false).is_symlink) return {};
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return {};
  std::string base = fs::parent_of(path);
  // Steps out of the skill's own folder: "/s/a/SKILL.md" and "/s/a.md" both back up into
  // "/s/.backups".
  if (path.substr(slash + 1) == "SKILL.md") base = fs::parent_of(base);
  const std::string backups = base + "/.backups";
  if (auto info = fs.stat(backups, false); info.exists && (info.is_symlink || !info.is_dir))
    return invalid("backup directory is unsafe");
  if (auto st = fs::create_dirs(fs, backups); !st) return st;
  return fs::atomic_write(fs, backups + "/" + std::string(id) + ".md", text);
}

Result<std::optional<records::UserSkill>> update_skill(State& state, std::string_view id,
                                                       const records::UserSkillInput& in, fs::Filesystem& fs) {
  // Left empty, the search tries the given project first and then the global level.
  LevelChoice level;
  if (in.level) {
    auto parsed = agent_capabilities::parse_level(*in.level);
    if (!parsed) return std::unexpected(parsed.error());
    level = *parsed;
  }
  auto found = find_skill(state, id, level, in.projectPath, fs);
  if (!found || !*found) return found;
  const records::UserSkill current = **found;
  auto text = fs.read_file(current.path);
  if (!text) return std::unexpected(text.error());
  std::optional<std::string> group;
  if (in.group) {
    auto g = validate_group_name(*in.group);
    if (!g) return std::unexpected(g.error());
    group = *g;
  }
  const auto fm = agent_capabilities::parse_front_matter(*text);
  std::string name = in.name ? cut(*in.name, 120) : std::string();
  if (name.empty()) {
    auto it = fm.fields.find("name");
    name = it != fm.fields.end() ? it->second : current.name;
  }
  // State entries are keyed by the id, so a new name passes only if it still yields the same one.
  if (agent_capabilities::capability_id_from_name_or_path(name, current.path, agent_capabilities::kMaxIdLength) != id)
    return invalid("the skill id comes from its name; create a new skill instead of renaming");
  std::optional<std::string> description = current.description;
  // A blank description removes the current one, while a missing one keeps it.
  if (in.description) {
    std::string d = cut(*in.description, 400);
    description = d.empty() ? std::nullopt : std::optional(d);
  }
  const std::string body = in.body ? *in.body : fm.body;
  // A listing makes no skill of a document with an empty body, so saving one would make the skill
  // disappear.
  if (base::trim(body).empty()) return invalid("document is empty");
  const std::string rendered = render_skill_document(name, description, body);
  // The limit covers the front matter too, so a body just below it can still be refused.
  if (rendered.size() > kMaxDocumentBytes) return invalid(fmt::format("document exceeds {} bytes", kMaxDocumentBytes));
  if (in.backup.value_or(false)) {
    if (auto st = backup_skill_document(current.path, current.id, *text, fs); !st) return std::unexpected(st.error());
  }
  if (auto st = fs::atomic_write(fs, current.path, rendered); !st) return std::unexpected(st.error());
  const CapabilityLevel lvl = current.level && *current.level == "project" ? CapabilityLevel::project : CapabilityLevel::global;
  if (in.enabled) {
    if (auto st = agent_capabilities::set_enabled_state(state.skills, agent_capabilities::kSkillsKind, lvl, current.id,
                                                        current.projectPath, *in.enabled, fs);
        !st)
      return std::unexpected(st.error());
  }
  // The test is on the input because a blank group validates to nullopt, which must still be
  // passed on.
  if (in.group) {
    if (auto st = agent_capabilities::set_skill_group(state.skill_groups, lvl, current.id, current.projectPath, group, fs); !st)
      return std::unexpected(st.error());
  }
  return find_skill(state, id, level, in.projectPath, fs);
}

}  // namespace host::user_skills
