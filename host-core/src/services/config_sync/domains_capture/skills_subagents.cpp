// The "skills" and "subagents" steps: the domains whose items carry files. Documents and
// package files become resources; a payload names them by resource id, never by content.
#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/domains_capture/steps.hpp"
#include "domain/subagents/subagents.hpp"
#include "domain/user_skills/package.hpp"

namespace host::config_sync::domains_capture {
namespace {

using agent_capabilities::CapabilityLevel;

// The skill's package files; a skill whose document went away meanwhile has disappeared.
Result<std::vector<user_skills::SkillPackageFile>> package_of(CaptureRun& run, const records::UserSkill& skill,
                                                              CapabilityLevel level,
                                                              const agent_capabilities::ProjectPath& project) {
  auto package = user_skills::collect_listed_skill_package(skill, level, project, run.fs);
  if (!package && !run.fs.stat(skill.path).exists) return fail("skill disappeared while capturing");
  return package;
}

Status capture_level(CaptureRun& run, CapabilityLevel level, const agent_capabilities::ProjectPath& project,
                     Entities& out) {
  agent_capabilities::ProjectPath context;
  if (project) context = agent_capabilities::path_to_slash_string(*project);
  // Every content is hashed while the next is read: per skill its body (the listing's own read,
  // so none is read twice), then its package files.
  ResourceHasher hasher(run.vault_key());
  auto listed = user_skills::list_skill_documents(
      run.host.capabilities, level, project, context,
      [&](std::string text, std::size_t at, std::size_t size) { return hasher.add(std::move(text), at, size); },
      run.fs);
  if (!listed) return std::unexpected(listed.error());
  struct PackageFile {
    std::string path;
    std::size_t taken;
  };
  std::vector<std::vector<PackageFile>> packages;
  packages.reserve(listed->size());
  for (const auto& document : *listed) {
    auto package = package_of(run, document.skill, level, project);
    if (!package) return std::unexpected(package.error());
    auto& files = packages.emplace_back();
    files.reserve(package->size());
    for (auto& file : *package) files.push_back({std::move(file.path), hasher.add(std::move(file.bytes))});
  }
  const std::vector<std::string> ids = run.keep_resources(hasher.finish());

  for (std::size_t i = 0; i < listed->size(); ++i) {
    const records::UserSkill& skill = (*listed)[i].skill;
    records::SkillPayload payload;
    std::vector<std::string> resource_ids{ids[(*listed)[i].taken]};
    payload.bodyResourceId = resource_ids.front();

    std::vector<records::SkillPackageFileRef> files;
    for (auto& file : packages[i]) {
      resource_ids.push_back(ids[file.taken]);
      files.push_back({std::move(file.path), resource_ids.back()});
    }
    if (!files.empty()) payload.packageFiles = std::move(files);

    payload.definition = members_of(records::encode(skill));
    records::erase_members(payload.definition, records::kSkillLocalMembers);
    payload.group = skill.group;
    std::string scope = "global";
    if (skill.projectPath) {
      auto identity = run.identity(*skill.projectPath);
      if (!identity) return std::unexpected(identity.error());
      put_project_refs(*identity, payload);
      scope = identity->projectId;
    }
    out.push_back(domains::portable_entity_from_owned(
        "skills", "skill:" + domains::derive_logical_id("skill", scope + ":" + skill.id), skill.name,
        encode_payload(std::move(payload)), true, false, skill.projectPath.has_value(), std::move(resource_ids)));
  }
  return {};
}

}  // namespace

Result<Entities> capture_skills(CaptureRun& run) {
  auto projects = run.projects();
  if (!projects) return std::unexpected(projects.error());
  Entities out;
  if (auto ok = capture_level(run, CapabilityLevel::global, std::nullopt, out); !ok) return std::unexpected(ok.error());
  for (const auto& project : **projects)
    if (auto ok = capture_level(run, CapabilityLevel::project, project.path, out); !ok)
      return std::unexpected(ok.error());
  return out;
}

Result<Entities> capture_subagents(CaptureRun& run) {
  auto& state = run.host.capabilities;
  auto listed = subagents::list_subagents(state, run.fs);
  if (!listed) return std::unexpected(listed.error());
  // Every body is read first so they all hash as one batch.
  std::vector<std::string> bodies;
  bodies.reserve(listed->size());
  for (const auto& subagent : *listed) {
    auto document = subagents::read_subagent(state, subagent.id, run.fs);
    if (!document) return std::unexpected(document.error());
    if (!*document) return fail("subagent disappeared while capturing");
    bodies.push_back(std::move((*document)->body));
  }
  const std::vector<std::string> ids = run.add_resources(std::vector<std::string_view>(bodies.begin(), bodies.end()));
  std::vector<std::string>().swap(bodies);
  Entities out;
  for (std::size_t i = 0; i < listed->size(); ++i) {
    const auto& subagent = (*listed)[i];
    records::SubagentPayload payload;
    payload.bodyResourceId = ids[i];
    payload.definition = members_of(records::encode(subagent));
    records::erase_members(payload.definition, records::kSubagentLocalMembers);
    out.push_back(domains::portable_entity_from_owned("subagents", "subagent:" + subagent.id, subagent.name,
                                                      encode_payload(std::move(payload)), true, false, false, {ids[i]}));
  }
  return out;
}

}  // namespace host::config_sync::domains_capture
