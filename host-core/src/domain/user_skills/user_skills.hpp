#pragma once
// The user's skills: markdown documents (a file, or a folder with SKILL.md) in the "skills"
// folder of a capability level; enabled flags and groups live in the capability state.
// Callers hold the HostState lock (the flags are in it). A document is written atomically,
// and file names come from checked ids, so no name reaches outside the skills folder.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "domain/agent_capabilities/levels.hpp"
#include "domain/agent_capabilities/state_files.hpp"
#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/capabilities.hpp"

namespace host::user_skills {

using agent_capabilities::CapabilityLevel;
using agent_capabilities::ProjectPath;
using State = agent_capabilities::CapabilityState;
using LevelChoice = std::optional<CapabilityLevel>;  // none: either level

inline constexpr std::size_t kMaxDocumentBytes = 131072;
inline constexpr std::size_t kMaxSkillsPerLevel = 128;

// `context` is the project in whose light enabled flags are read (also for the global level).
Result<std::vector<records::UserSkill>> list_skills(State& state, CapabilityLevel level, const ProjectPath& project,
                                                    const ProjectPath& context, fs::Filesystem& fs = fs::real());
// For a caller that needs every body (a capture): each document of the level is read once and
// handed to `take` as soon as it is known to make a skill, with the record it is listed as and
// where its body lies in it; the text lasts only for the call. `take` is called from a few
// threads at once, and may be given a document left out afterwards for an id an earlier path
// took. The listing keeps what `take` answered.
using TakeDocument = std::function<std::size_t(const records::UserSkill& skill, std::string_view text,
                                               std::size_t body_at, std::size_t body_size)>;
struct ListedDocument {
  records::UserSkill skill;
  std::size_t taken = 0;
};
Result<std::vector<ListedDocument>> list_skill_documents(State& state, CapabilityLevel level,
                                                         const ProjectPath& project, const ProjectPath& context,
                                                         const TakeDocument& take, fs::Filesystem& fs = fs::real());
Result<std::vector<records::UserSkill>> list_active_skills(State& state, const ProjectPath& project,
                                                           fs::Filesystem& fs = fs::real());
Result<std::optional<records::UserSkill>> find_skill(State& state, std::string_view id, LevelChoice level,
                                                     const ProjectPath& project, fs::Filesystem& fs = fs::real());
struct SkillWithBody {
  records::UserSkill skill;
  std::string body;
};
Result<std::optional<SkillWithBody>> read_skill_document(State& state, std::string_view id, LevelChoice level,
                                                         const ProjectPath& project, fs::Filesystem& fs = fs::real());
// The document of a skill a listing just gave, without listing its level again.
Result<std::string> read_listed_skill_body(const records::UserSkill& skill, fs::Filesystem& fs = fs::real());
Result<std::optional<records::UserSkill>> set_skill_enabled(State& state, std::string_view id, bool enabled,
                                                            CapabilityLevel level, const ProjectPath& project,
                                                            fs::Filesystem& fs = fs::real());
Result<std::string> set_builtin_skill_enabled(State& state, std::string_view id, bool enabled,
                                              fs::Filesystem& fs = fs::real());
Result<std::optional<records::UserSkill>> set_skill_group(State& state, std::string_view id, std::string_view group,
                                                          LevelChoice level, const ProjectPath& project,
                                                          fs::Filesystem& fs = fs::real());
Result<records::UserSkill> create_skill(State& state, const records::UserSkillInput& input,
                                        fs::Filesystem& fs = fs::real());
// Absent members keep what the document holds; the name may not change the id.
Result<std::optional<records::UserSkill>> update_skill(State& state, std::string_view id,
                                                       const records::UserSkillInput& input,
                                                       fs::Filesystem& fs = fs::real());
// Keeps the previous text in the skills folder's ".backups" (never through a link).
Status backup_skill_document(const std::string& path, std::string_view id, std::string_view text,
                             fs::Filesystem& fs = fs::real());
// Copies or links a document or a folder with SKILL.md into a level.
Result<records::UserSkill> import_skill(State& state, const std::string& source, const records::UserSkillInput& input,
                                        fs::Filesystem& fs = fs::real());
// One end of a move between levels.
struct Target {
  CapabilityLevel level;
  ProjectPath project;
};
// Moves a skill; a name taken at the destination gets the first free " (n)".
Result<records::UserSkill> transfer_skill(State& state, std::string_view id, const Target& from, const Target& to,
                                          fs::Filesystem& fs = fs::real());
// The text with its front-matter name set; a document without front matter gets one.
std::string rewrite_document_name(std::string_view text, std::string_view name);
Result<bool> remove_skill(State& state, std::string_view id, LevelChoice level, const ProjectPath& project,
                          fs::Filesystem& fs = fs::real());

// The level of a skill input ("global" when absent) and its project path, normalised; the
// project level needs one.
struct SkillLevel {
  CapabilityLevel level;
  ProjectPath project;
};
Result<SkillLevel> parse_skill_level(const std::optional<std::string>& level, const std::optional<std::string>& project);
// <skills>/<id>/SKILL.md for a directory-shaped skill, else <skills>/<id>.md.
std::string skill_document_path(const std::string& skills_dir, std::string_view id, bool directory);

// A new skill's off switch and group, then the skill as it now lists ("missing" when it does not).
Result<records::UserSkill> finish_new_skill(State& state, std::string_view id, CapabilityLevel level,
                                            const ProjectPath& project, const ProjectPath& context,
                                            std::optional<bool> enabled, const std::optional<std::string>& group,
                                            std::string_view missing, fs::Filesystem& fs);
// Trimmed; none for a blank name.
Result<std::optional<std::string>> validate_group_name(std::string_view group);
std::string render_skill_document(std::string_view name, const std::optional<std::string>& description,
                                  std::string_view body);

}  // namespace host::user_skills
