#pragma once
// A directory-shaped skill's package: the resource files beside its SKILL.md. Reading and
// writing a package never passes through a symbolic link and stays within fixed limits.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "domain/user_skills/user_skills.hpp"

namespace host::user_skills {

inline constexpr std::size_t kMaxPackageFiles = 256;
inline constexpr std::uint64_t kMaxResourceBytes = 2097152;
inline constexpr std::uint64_t kMaxPackageBytes = 16777216;

// A package's refusals, with the codes and prefixes callers match on.
std::unexpected<Error> skill_invalid(std::string message);
std::unexpected<Error> skill_limit_exceeded(std::string message);
// A file named SKILL.md in any letter case.
bool is_skill_md(std::string_view name);
// One component of a resource's path below its package: no traversal, UTF-8, no backslash.
Status check_package_part(std::string_view part);

struct SkillPackageFile {
  std::string path;  // relative to the package root, parts joined with '/'
  std::string bytes;
};

// The folder holding the document when it is a SKILL.md outside the skills folder itself;
// none for a document-shaped skill.
Result<std::optional<std::string>> check_package_root(const std::string& document, CapabilityLevel level,
                                                      const ProjectPath& project, fs::Filesystem& fs = fs::real());
// Appends the resources under `dir` (SKILL.md at any depth excluded), in listing order.
Status walk_skill_package(const std::string& root, const std::string& dir, std::vector<SkillPackageFile>& files,
                          std::uint64_t& total, fs::Filesystem& fs = fs::real());
// `path` lies under `root` and no existing component below the root is a symbolic link.
// Components that do not exist yet pass, so destinations can be checked before creation.
Status check_package_path(const std::string& root, const std::string& path, fs::Filesystem& fs = fs::real());
// Count, size and duplicate checks; the files as a map ordered by path.
Result<std::map<std::string, std::string>> check_package_limits(const std::vector<SkillPackageFile>& files);
// The bytes at a destination inside a package, none when nothing is there.
Result<std::optional<std::string>> check_resource_destination(const std::string& root, const std::string& path,
                                                              fs::Filesystem& fs = fs::real());
// A skill's resources sorted by path; empty for a document-shaped or unknown skill.
Result<std::vector<SkillPackageFile>> collect_skill_package(State& state, std::string_view id, CapabilityLevel level,
                                                            const ProjectPath& project,
                                                            fs::Filesystem& fs = fs::real());
// The same for a skill a listing just gave, without listing its level again.
Result<std::vector<SkillPackageFile>> collect_listed_skill_package(const records::UserSkill& skill,
                                                                   CapabilityLevel level, const ProjectPath& project,
                                                                   fs::Filesystem& fs = fs::real());
// Writes `wanted` into an existing directory-shaped skill, refusing when the disk differs from
// both `expected` (what was last seen) and `wanted`.
Status import_skill_package(State& state, std::string_view id, CapabilityLevel level, const ProjectPath& project,
                            const std::vector<SkillPackageFile>& expected, const std::vector<SkillPackageFile>& wanted,
                            fs::Filesystem& fs = fs::real());
Status write_package_resource(const std::string& tmp, std::string_view bytes, const std::string& root,
                              const std::string& destination, const std::optional<std::string>& current,
                              fs::Filesystem& fs = fs::real());

}  // namespace host::user_skills
