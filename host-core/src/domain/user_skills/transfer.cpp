/*
 * Moves a skill between levels or projects and carries its enabled flag and group along. The
 * source skill is found and the destination listed first, which yields the names and ids already
 * taken there. A free name is then chosen, the file or folder is moved, and the destination is
 * listed again to learn which id the skill really has. The state entries follow only after that,
 * because they are keyed by this id. A document that has to change its name is edited as text, so
 * its other fields and its body stay as they were.
 */
#include <set>

#include <fmt/format.h>

#include "domain/agent_capabilities/ids.hpp"
#include "domain/agent_capabilities/transfer.hpp"
#include "core/base/case.hpp"
#include "core/base/utf8.hpp"
#include "domain/user_skills/user_skills.hpp"

namespace host::user_skills {
namespace {

using records::UserSkill;

std::unexpected<Error> invalid(std::string message) {
  return std::unexpected(Error(ErrorCode::skill_invalid, "SKILL_INVALID: " + message));
}

// The global level has no project, so two global targets match whatever their project says.
// Project targets match when both lack a project or both name the same one.
bool same_place(const Target& a, const Target& b) {
  if (a.level != b.level) return false;
  if (a.level == CapabilityLevel::global) return true;
  if (!a.project || !b.project) return !a.project && !b.project;
  return agent_capabilities::same_project_path(*a.project, *b.project);
}

// With no slash the search gives npos, and npos + 1 wraps to 0, so the whole path is taken as the
// name. Case is ignored: "Skill.MD" matches.
bool is_skill_md(std::string_view path) {
  auto name = path.substr(path.find_last_of('/') + 1);
  return name.size() == 8 && base::lower_full(name) == "skill.md";
}

}  // namespace

// Example: "---\nname: A\nx: 1\n---\n" with the name "B" becomes "---\nname: B\nx: 1\n---\n". Line
// breaks in the new name turn into spaces, since they would otherwise start another field.
std::string rewrite_document_name(std::string_view text, std::string_view name) {
  std::string clean(name);
  for (char& c : clean)
    if (c == '\r' || c == '\n') c = ' ';
  std::string bom;
  // The byte order mark would hide the opening dashes, so it is set aside here and put back in
  // front at each return.
  if (text.starts_with("\xEF\xBB\xBF")) {
    bom = "\xEF\xBB\xBF";
    text.remove_prefix(3);
  }
  const auto first_end = text.find('\n');
  // Only blanks may follow the dashes on the first line; a text that opens with "--- title" counts
  // as having no front matter.
  const bool has_front = text.starts_with("---") && first_end != std::string_view::npos &&
                         base::trim(text.substr(3, first_end - 3)).empty();
  if (has_front) {
    std::size_t pos = first_end + 1;
    while (pos < text.size()) {
      auto nl = text.find('\n', pos);
      const std::size_t end = nl == std::string_view::npos ? text.size() : nl;
      const std::string_view line = text.substr(pos, end - pos);
      if (base::trim(line) == "---") break;
      const auto colon = line.find(':');
      // An indented line belongs to the value of another field, so a "name:" there is left alone.
      if (!line.starts_with(' ') && !line.starts_with('\t') && colon != std::string_view::npos &&
          base::lower_full(base::trim(line.substr(0, colon))) == "name")
        return bom + std::string(text.substr(0, pos)) + "name: " + clean + std::string(text.substr(end));
      pos = end + 1;
    }
    // Stopping inside the text means the closing dashes were met without a name, so one is added
    // as the first field. Without closing dashes pos has run past the end, and the whole text is
    // treated as a body below.
    if (pos < text.size())
      return bom + std::string(text.substr(0, first_end + 1)) + "name: " + clean + "\n" + std::string(text.substr(first_end + 1));
  }
  while (text.starts_with('\n') || text.starts_with('\r')) text.remove_prefix(1);
  return bom + "---\nname: " + clean + "\n---\n\n" + std::string(text);
}

// Returns the record as the destination lists it, or the unchanged record when both targets are
// the same place.
Result<UserSkill> transfer_skill(State& state, std::string_view id, const Target& from, const Target& to,
                                 fs::Filesystem& fs) {
  auto found = find_skill(state, id, from.level, from.project, fs);
  if (!found) return std::unexpected(found.error());
  if (!*found) return invalid(fmt::format("unknown skill \"{}\"", id));
  const UserSkill skill = **found;
  if (same_place(from, to)) return skill;
  const auto group = agent_capabilities::find_skill_group(state.skill_groups, from.level, skill.id, skill.projectPath);
  // Read before any file moves, since both the renamed document and the restore further down are
  // made from this text.
  auto text = fs.read_file(skill.path);
  if (!text) return std::unexpected(std::move(text.error()).context("read " + skill.path));
  if (text->size() > kMaxDocumentBytes) return invalid(fmt::format("document exceeds {} bytes", kMaxDocumentBytes));
  ProjectPath context;
  if (to.project) context = agent_capabilities::path_to_slash_string(*to.project);
  auto dest = list_skills(state, to.level, to.project, context, fs);
  if (!dest) return std::unexpected(dest.error());
  // One place must be left for the arriving skill: were the limit 10, a destination holding 9
  // would pass and one holding 10 would not.
  if (dest->size() > kMaxSkillsPerLevel - 1) return invalid(fmt::format("at most {} skills", kMaxSkillsPerLevel));
  auto src_dir = agent_capabilities::resolve_capability_dir(from.level, from.project, "skills");
  if (!src_dir) return std::unexpected(src_dir.error());
  auto dst_dir = agent_capabilities::resolve_capability_dir(to.level, to.project, "skills");
  if (!dst_dir) return std::unexpected(dst_dir.error());
  const std::string package = fs::parent_of(skill.path);
  // A SKILL.md lying directly in the skills folder is treated as a single file. Its parent is the
  // skills folder itself, and moving that would take the other skills with it.
  const bool dir_shaped = is_skill_md(skill.path) && package != *src_dir;
  std::set<std::string> names, ids;
  for (const auto& s : *dest) {
    names.insert(base::lower_full(s.name));
    ids.insert(base::lower_full(s.id));
  }
  auto doc_path = [&](const std::string& new_id) {
    return skill_document_path(*dst_dir, new_id, dir_shaped);
  };
  std::optional<std::pair<std::string, std::string>> chosen;  // name, id
  // A candidate must have a free name, a free path and a free id; failing any of these moves on to
  // the next number.
  for (unsigned n = 1; n <= 999 && !chosen; ++n) {
    const std::string candidate = agent_capabilities::numbered_name(skill.name, n, 120);
    if (candidate.empty() || names.contains(base::lower_full(candidate))) continue;
    std::string new_id = agent_capabilities::slugify_id(candidate, agent_capabilities::kMaxIdLength);
    if (!agent_capabilities::is_valid_capability_id(new_id, agent_capabilities::kMaxIdLength)) {
      auto unique = agent_capabilities::unique_id_among(skill.id, ids, agent_capabilities::kMaxIdLength);
      if (!unique) return invalid("no free name at the destination");
      new_id = unique->first;
    }
    // Something can occupy the path without being in the list, such as a document with an empty
    // body.
    if (fs.stat(doc_path(new_id)).exists) continue;
    // A listing derives the id from name and path, so the same is done here. If that id were
    // taken, the listing would drop one of the two documents as a duplicate.
    const std::string derived =
        agent_capabilities::capability_id_from_name_or_path(candidate, doc_path(new_id), agent_capabilities::kMaxIdLength);
    if (!agent_capabilities::is_valid_capability_id(derived, agent_capabilities::kMaxIdLength) ||
        ids.contains(base::lower_full(derived)))
      continue;
    chosen = {candidate, new_id};
  }
  if (!chosen) return invalid("no free name at the destination");
  const std::string dest_doc = doc_path(chosen->second);
  const std::string src_unit = dir_shaped ? package : skill.path;
  const std::string dst_unit = dir_shaped ? fs::parent_of(dest_doc) : dest_doc;
  // An unchanged name needs no edit, so the file or folder moves as it is. Otherwise a renamed
  // copy is built first and the source is removed last, so a failure while copying leaves the
  // original in place.
  if (chosen->first == skill.name) {
    if (auto st = agent_capabilities::move_capability_path(src_unit, dst_unit, fs); !st) return std::unexpected(st.error());
  } else {
    const std::string rewritten = rewrite_document_name(*text, chosen->first);
    if (rewritten.size() > kMaxDocumentBytes) return invalid(fmt::format("document exceeds {} bytes", kMaxDocumentBytes));
    // The search above looked only at the document path; a folder without a SKILL.md may still be
    // there, and the two would be mixed.
    if (dir_shaped && fs.stat(dst_unit).exists) return invalid("destination already exists: " + dst_unit);
    if (auto st = fs::create_dirs(fs, fs::parent_of(dest_doc)); !st) return std::unexpected(st.error());
    if (auto st = fs::atomic_write(fs, dest_doc, rewritten); !st) return std::unexpected(st.error());
    if (dir_shaped) {
      if (auto st = agent_capabilities::copy_dir_recursive(package, dst_unit, true, fs); !st) return std::unexpected(st.error());
    }
    if (auto st = dir_shaped ? fs.remove_tree(src_unit) : fs.unlink(src_unit); !st)
      return fail(fmt::format("remove {}: {}", src_unit, fs::os_error_text(st.error())));
  }
  // A failed listing is handled like a missing skill: both lead to the restore below.
  auto after = list_skills(state, to.level, to.project, context, fs);
  const UserSkill* moved = nullptr;
  if (after) {
    for (const auto& s : *after)
      if (base::lower_full(agent_capabilities::path_to_slash_string(s.path)) ==
          base::lower_full(agent_capabilities::path_to_slash_string(dest_doc)))
        moved = &s;
  }
  if (!moved) {
    if (auto st = agent_capabilities::move_capability_path(dst_unit, src_unit, fs); !st)
      return invalid(fmt::format("the moved skill was not found and could not be restored to {}: {}", src_unit,
                                 st.error().chain()));
    // Moving back is not enough after a rename, as the document then carries the new name; the old
    // text is written over it.
    if (auto st = fs::atomic_write(fs, skill.path, *text); !st)
      return std::unexpected(std::move(st.error()).context("restore " + skill.path));
    return invalid("moved skill was not found");
  }
  const std::string new_id = moved->id;
  if (auto st = agent_capabilities::move_state_entry(state.skills, agent_capabilities::kSkillsKind, from.level, skill.id,
                                                     skill.projectPath, to.level, to.project, new_id, skill.enabled, fs);
      !st)
    return std::unexpected(st.error());
  if (group) {
    // The new entry is stored before the old one is removed, so a failure between the two does not
    // lose the group.
    if (auto st = agent_capabilities::set_skill_group(state.skill_groups, to.level, new_id, context, group, fs); !st)
      return std::unexpected(st.error());
    if (auto st = agent_capabilities::remove_group_entry(state.skill_groups, from.level, skill.id, skill.projectPath, fs); !st)
      return std::unexpected(st.error());
  }
  // The listing above was made before the state entries moved, so its record may hold an outdated
  // flag or group.
  auto result = find_skill(state, new_id, to.level, to.project, fs);
  if (!result) return std::unexpected(result.error());
  if (!*result) return invalid("moved skill was not found");
  return std::move(**result);
}

}  // namespace host::user_skills
