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
  // The listing reads every document; its texts are the bodies, so none is read twice.
  auto listed = user_skills::list_skill_documents(run.host.capabilities, level, project, context, run.fs);
  if (!listed) return std::unexpected(listed.error());
  for (auto& document : *listed) {
    const records::UserSkill& skill = document.skill;
    records::SkillPayload payload;
    std::vector<std::string> resource_ids{run.add_resource(document.body())};
    payload.bodyResourceId = resource_ids.front();
    std::string().swap(document.text);  // the resources hold the body now

    auto package = package_of(run, skill, level, project);
    if (!package) return std::unexpected(package.error());
    std::vector<records::SkillPackageFileRef> files;
    for (auto& file : *package) {
      resource_ids.push_back(run.add_resource(file.bytes));
      std::string().swap(file.bytes);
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
  Entities out;
  for (const auto& subagent : *listed) {
    auto document = subagents::read_subagent(state, subagent.id, run.fs);
    if (!document) return std::unexpected(document.error());
    if (!*document) return fail("subagent disappeared while capturing");
    records::SubagentPayload payload;
    std::string resource = run.add_resource((*document)->body);
    payload.bodyResourceId = resource;
    payload.definition = members_of(records::encode(subagent));
    records::erase_members(payload.definition, records::kSubagentLocalMembers);
    out.push_back(domains::portable_entity_from_owned("subagents", "subagent:" + subagent.id, subagent.name,
                                                      encode_payload(std::move(payload)), true, false, false, {resource}));
  }
  return out;
}

}  // namespace host::config_sync::domains_capture
