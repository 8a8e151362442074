// The "skills" and "subagents" steps: the domains whose items carry files. Documents and
// package files become resources; a payload names them by resource id, never by content.
#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/domains_capture/item_parts.hpp"
#include "services/config_sync/domains_capture/package_reads.hpp"
#include "services/config_sync/domains_capture/steps.hpp"
#include "domain/subagents/subagents.hpp"
#include "domain/user_skills/package.hpp"

namespace host::config_sync::domains_capture {
namespace {

using agent_capabilities::CapabilityLevel;

// The skill's package files as resources; a skill whose document went away meanwhile has
// disappeared.
Result<PackageResources> package_of(CaptureRun& run, const records::UserSkill& skill, CapabilityLevel level,
                                    const agent_capabilities::ProjectPath& project) {
  auto root = user_skills::check_package_root(skill.path, level, project, run.fs);
  if (root && !*root) return PackageResources{};
  auto files = root ? read_package_resources(**root, run.vault_key(), run.fs)
                    : Result<PackageResources>(std::unexpected(root.error()));
  // The folder is read from a handle held open, where a folder removed meanwhile lists as
  // empty: the document is looked for again once its files are read.
  if (!run.fs.stat(skill.path).exists) return fail("skill disappeared while capturing");
  return files;
}

// The listing's text of one document and where its body lies in it.
struct TakenDocument {
  std::string text;
  std::size_t body_at = 0, body_size = 0;
};

// What one skill's job gathers: its body and package files as resources, then its entity.
struct SkillParts {
  HashedContent body;
  PackageResources files;
  std::optional<Error> failed;
  std::optional<records::PortableEntity> entity;
};

// Content per thread: below this a thread costs more than the hashing it takes on.
constexpr std::size_t kBytesPerThread = 256 * 1024;
constexpr unsigned kMaxThreads = 6;

records::PortableEntity skill_entity(const records::UserSkill& skill, const SkillParts& parts,
                                     const domains::ProjectIdentity* identity) {
  records::SkillPayload payload;
  std::vector<std::string> resource_ids{parts.body.id};
  payload.bodyResourceId = parts.body.id;
  std::vector<records::SkillPackageFileRef> files;
  for (const auto& [path, file] : parts.files) {
    resource_ids.push_back(file.id);
    files.push_back({path, file.id});
  }
  if (!files.empty()) payload.packageFiles = std::move(files);

  payload.definition = members_of(records::encode(skill));
  records::erase_members(payload.definition, records::kSkillLocalMembers);
  payload.group = skill.group;
  std::string scope = "global";
  if (identity) {
    put_project_refs(*identity, payload);
    scope = identity->projectId;
  }
  return domains::portable_entity_from_owned(
      "skills", "skill:" + domains::derive_logical_id("skill", scope + ":" + skill.id), skill.name,
      encode_payload(std::move(payload)), true, false, identity != nullptr, std::move(resource_ids));
}

Status capture_level(CaptureRun& run, CapabilityLevel level, const agent_capabilities::ProjectPath& project,
                     Entities& out) {
  agent_capabilities::ProjectPath context;
  if (project) context = agent_capabilities::path_to_slash_string(*project);
  // The listing's own read of each document is the one its body is hashed from.
  std::vector<TakenDocument> taken;
  std::size_t bytes = 0;
  auto listed = user_skills::list_skill_documents(
      run.host.capabilities, level, project, context,
      [&](std::string text, std::size_t at, std::size_t size) {
        bytes += text.size();
        taken.push_back({std::move(text), at, size});
        return taken.size() - 1;
      },
      run.fs);
  if (!listed) return std::unexpected(listed.error());

  // Each skill is one job: its body and package files are read, copied and hashed on one
  // thread, and a skill that names no project also gets its entity there.
  std::vector<SkillParts> parts(listed->size());
  build_items(listed->size(), threads_for(bytes, kBytesPerThread, kMaxThreads), [&](std::size_t i) {
    const records::UserSkill& skill = (*listed)[i].skill;
    SkillParts& got = parts[i];
    {
      TakenDocument document = std::move(taken[(*listed)[i].taken]);
      got.body = copy_hashed(run.vault_key(),
                             std::string_view(document.text).substr(document.body_at, document.body_size));
    }
    auto package = package_of(run, skill, level, project);
    if (!package) {
      got.failed = package.error();
      return;
    }
    got.files = std::move(*package);
    if (!skill.projectPath) got.entity = skill_entity(skill, got, nullptr);
  });
  for (const auto& got : parts)
    if (got.failed) return std::unexpected(*got.failed);

  for (std::size_t i = 0; i < parts.size(); ++i) {
    SkillParts& got = parts[i];
    const records::UserSkill& skill = (*listed)[i].skill;
    if (!got.entity) {
      // The identity store is this thread's alone.
      auto identity = run.identity(*skill.projectPath);
      if (!identity) return std::unexpected(identity.error());
      got.entity = skill_entity(skill, got, &*identity);
    }
    out.push_back(std::move(*got.entity));
    // The resources are kept last: the entity took only their ids.
    run.keep_resource(std::move(got.body));
    for (auto& [path, file] : got.files) run.keep_resource(std::move(file));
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
