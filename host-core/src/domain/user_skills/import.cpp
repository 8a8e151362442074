/*
 * Brings a skill from a path on disk into the skills folder of a level, as a single document or as
 * a folder with a SKILL.md, by copy or by symbolic link. The request's options are checked first,
 * then the level is listed for its count and names, and only then is the skills folder created.
 * Each shape reads and parses its document, settles a name and an id, and refuses a clash before
 * it places anything. Both branches end in finish_new_skill, which gets the id chosen here.
 */
#include <fmt/format.h>

#include "core/base/case.hpp"
#include "domain/agent_capabilities/front_matter.hpp"
#include "domain/agent_capabilities/ids.hpp"
#include "domain/agent_capabilities/transfer.hpp"
#include "core/base/utf8.hpp"
#include "domain/user_skills/user_skills.hpp"

namespace host::user_skills {
namespace {

using agent_capabilities::kMaxIdLength;
using records::UserSkill;

std::unexpected<Error> invalid(std::string message) {
  return std::unexpected(Error(ErrorCode::skill_invalid, "SKILL_INVALID: " + message));
}

// Trims first, so surrounding blanks do not use up the limit of 120; prefix_bytes turns that limit
// into the byte length that substr needs.
std::string cut(std::string_view text) {
  std::string_view t = base::trim(text);
  return std::string(t.substr(0, base::prefix_bytes(t, 120)));
}


// Ids must differ exactly, names by more than ASCII letter case: "Notes" clashes with a listed
// "notes".
Status check_free(const std::vector<UserSkill>& listed, std::string_view id, std::string_view name) {
  for (const auto& s : listed)
    if (s.id == id || base::ascii_iequal(s.name, name)) return invalid("a skill with this name already exists at this level");
  return {};
}

std::unexpected<Error> link_failed(Error e, const std::string& dest, const std::string& source) {
  return std::unexpected(std::move(e).context(
      fmt::format("symlink {} -> {} (Windows may require Developer Mode or elevation)", dest, source)));
}

// An id that is not valid is not an error here: it is dropped and one is derived from the name or
// path. The derived id can be unusable too, which is why both callers validate the result again.
std::string input_id(const records::UserSkillInput& in, std::string_view name, const std::string& path) {
  if (in.id && agent_capabilities::is_valid_capability_id(*in.id, kMaxIdLength)) return *in.id;
  return agent_capabilities::capability_id_from_name_or_path(name, path, kMaxIdLength);
}

}  // namespace

Result<UserSkill> import_skill(State& state, const std::string& source, const records::UserSkillInput& in,
                               fs::Filesystem& fs) {
  // A missing or blank mode means copy; "link" is another word for "symlink".
  const std::string mode(base::trim(in.mode.value_or("")));
  if (!mode.empty() && mode != "copy" && mode != "symlink" && mode != "link")
    return invalid(fmt::format("unknown import mode `{}`", mode));
  const bool link = mode == "symlink" || mode == "link";
  bool folder = false;
  // A stated shape is taken at its word here and compared with the disk only in the branch it
  // selects. Without one, the source itself decides, and it must exist.
  if (in.shape) {
    const std::string shape(base::trim(*in.shape));
    if (shape == "dir" || shape == "directory") folder = true;
    else if (shape != "file") return invalid(fmt::format("unknown import shape `{}`", shape));
  } else {
    const auto info = fs.stat(source);
    if (info.is_dir) folder = true;
    else if (!info.is_file) return invalid("import source does not exist");
  }
  auto parsed = parse_skill_level(in.level, in.projectPath);
  if (!parsed) return std::unexpected(parsed.error());
  const CapabilityLevel level = parsed->level;
  const ProjectPath project = parsed->project;
  std::optional<std::string> group;
  if (in.group) {
    auto g = validate_group_name(*in.group);
    if (!g) return std::unexpected(g.error());
    group = *g;
  }
  ProjectPath context;
  if (project) context = agent_capabilities::path_to_slash_string(*project);
  auto listed = list_skills(state, level, project, context, fs);
  if (!listed) return std::unexpected(listed.error());
  // The new skill would be one more, so a level that already holds the maximum is refused.
  if (listed->size() >= kMaxSkillsPerLevel) return invalid(fmt::format("at most {} skills", kMaxSkillsPerLevel));
  auto dir = agent_capabilities::resolve_capability_dir(level, project, "skills");
  if (!dir) return std::unexpected(dir.error());
  // Later refusals leave this folder in place, possibly empty.
  if (auto st = fs::create_dirs(fs, *dir); !st) return std::unexpected(st.error());

  std::string id;
  if (folder) {
    if (!fs.stat(source).is_dir) return invalid("import directory source does not exist");
    const std::string doc = source + "/SKILL.md";
    if (!fs.stat(doc).is_file) return invalid("directory import needs a SKILL.md at the root");
    auto text = fs.read_file(doc);
    if (!text) return std::unexpected(std::move(text.error()).context("read " + doc));
    if (text->size() > kMaxDocumentBytes) return invalid(fmt::format("SKILL.md exceeds {} bytes", kMaxDocumentBytes));
    const auto fm = agent_capabilities::parse_front_matter(*text);
    // Front matter alone is not enough: a document with fields but no body is refused.
    if (fm.body.empty()) return invalid("SKILL.md is empty");
    // The folder's own name is the fallback: "/a/tools" gives "tools". Without a slash, npos + 1
    // wraps to 0 and the whole source is taken. A source ending in a slash gives an empty name, as
    // does one that is not UTF-8, so the front matter must then supply it.
    std::string own = source.substr(source.find_last_of('/') + 1);
    if (!base::is_valid_utf8(own)) own.clear();
    auto it = fm.fields.find("name");
    // A name field that is present wins even when blank, so a blank one is refused below instead
    // of falling back to the folder's name.
    const std::string name = cut(it != fm.fields.end() ? it->second : own);
    if (name.empty()) return invalid("SKILL.md needs a name");
    id = input_id(in, name, source + "/" + name);
    if (!agent_capabilities::is_valid_capability_id(id, kMaxIdLength)) return invalid("the directory needs a name or a valid id");
    if (auto st = check_free(*listed, id, name); !st) return std::unexpected(st.error());
    const std::string dest = *dir + "/" + id;
    // The listing check covers known skills only; this one also catches anything else that already
    // occupies the path.
    if (fs.stat(dest).exists) return invalid("destination already exists: " + dest);
    // A link keeps the source as the live content, so later edits there show through, while a copy
    // is independent of it.
    if (link) {
      if (auto st = fs.symlink(source, dest); !st) return link_failed(st.error(), dest, source);
    } else if (auto st = agent_capabilities::copy_dir_recursive(source, dest, false, fs); !st) {
      return std::unexpected(st.error());
    }
  } else {
    if (!fs.stat(source).is_file) return invalid("import file source does not exist");
    auto text = fs.read_file(source);
    if (!text) return std::unexpected(std::move(text.error()).context("read " + source));
    if (text->size() > kMaxDocumentBytes) return invalid(fmt::format("document exceeds {} bytes", kMaxDocumentBytes));
    const auto fm = agent_capabilities::parse_front_matter(*text);
    if (fm.body.empty()) return invalid("document is empty");
    auto it = fm.fields.find("name");
    const std::string name =
        cut(it != fm.fields.end() ? it->second : agent_capabilities::derive_skill_name_from_path(source));
    if (name.empty()) return invalid("the file needs a name");
    id = input_id(in, name, source);
    if (!agent_capabilities::is_valid_capability_id(id, kMaxIdLength)) return invalid("the file needs a name or a valid id");
    if (auto st = check_free(*listed, id, name); !st) return std::unexpected(st.error());
    const std::string dest = *dir + "/" + id + ".md";
    if (fs.stat(dest).exists) return invalid("destination already exists: " + dest);
    if (link) {
      if (auto st = fs.symlink(source, dest); !st) return link_failed(st.error(), dest, source);
    } else if (auto st = fs::atomic_write(fs, dest, *text); !st) {
      return std::unexpected(std::move(st.error()).context(fmt::format("copy {} to {}", source, dest)));
    }
  }
  return finish_new_skill(state, id, level, project, context, in.enabled, group, "imported skill was not found", fs);
}

}  // namespace host::user_skills
