// The "skills" and "subagents" steps: the domains whose items carry files. Documents and
// package files become resources; a payload names them by resource id, never by content.
#include <deque>
#include <mutex>

#include "core/base/fork_join.hpp"
#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/domains_capture/package_reads.hpp"
#include "services/config_sync/domains_capture/steps.hpp"
#include "domain/subagents/subagents.hpp"
#include "domain/user_skills/package.hpp"

namespace host::config_sync::domains_capture {
namespace {

using agent_capabilities::CapabilityLevel;

// The skill's package files as resources; a skill whose document went away meanwhile has
// disappeared.
Result<PackageResources> package_of(CaptureRun& run, const std::string& document, CapabilityLevel level,
                                    const agent_capabilities::ProjectPath& project) REQUIRES(host_state_lock) {
  auto root = user_skills::check_package_root(document, level, project, run.fs);
  if (root && !*root) return PackageResources{};
  auto files = root ? read_package_resources(**root, run.vault_key(), run.fs)
                    : Result<PackageResources>(std::unexpected(root.error()));
  // The folder is read from a handle held open, where a folder removed meanwhile lists as
  // empty: the document is looked for again once its files are read.
  if (!run.fs.stat(document).exists) return fail("skill disappeared while capturing");
  return files;
}

// What one skill's document gathers where it was read: its body and package files as
// resources, or the failure of its package, and its entity where that needs no row.
struct SkillParts {
  HashedContent body;
  PackageResources files;
  std::optional<Error> failed;
  std::optional<records::PortableEntity> entity;
};

// Entities per thread: below this a thread costs more than the encoding it takes on.
constexpr std::size_t kEntitiesPerThread = 16;
constexpr unsigned kMaxEntityThreads = 4;

// The skill's entity, digested.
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
  auto entity = domains::undigested_entity(
      "skills", "skill:" + domains::derive_logical_id("skill", scope + ":" + skill.id), skill.name,
      encode_payload(std::move(payload)), true, false, identity != nullptr, std::move(resource_ids));
  domains::refresh_entity_digest(entity);
  return entity;
}

// One level's listing and what its readers took from each document.
struct LevelRead {
  CapabilityLevel level = CapabilityLevel::global;
  agent_capabilities::ProjectPath project;
  Result<std::vector<user_skills::ListedDocument>> listed;
  std::deque<SkillParts> parts;  // a deque: a place handed out never moves
  // A global skill names no project, so its entity is made on the thread that read it; a
  // project's identity is looked up in the rows once its level is listed.
  bool entities_while_reading() const { return level == CapabilityLevel::global; }
};

// Only files are read here, no rows, so it may run beside the capturing thread's reads.
void read_level(CaptureRun& run, LevelRead& read) REQUIRES(host_state_lock) {
  agent_capabilities::ProjectPath context;
  if (read.project) context = agent_capabilities::path_to_slash_string(*read.project);
  // The listing's own read of each document is the one its body is hashed from, on the thread
  // that read it and while it is still in that thread's cache; its package is read there too.
  std::mutex parts_mutex;
  read.listed = user_skills::list_skill_documents(
      run.host.capabilities, read.level, read.project, context,
      [&](const records::UserSkill& skill, std::string_view text, std::size_t at, std::size_t size)
          REQUIRES(host_state_lock) {
        SkillParts* got = nullptr;
        std::size_t place = 0;
        {
          std::lock_guard lock(parts_mutex);
          got = &read.parts.emplace_back();
          place = read.parts.size() - 1;
        }
        got->body = copy_hashed(run.vault_key(), text.substr(at, size));
        if (auto package = package_of(run, skill.path, read.level, read.project))
          got->files = std::move(*package);
        else
          got->failed = package.error();
        if (!got->failed && read.entities_while_reading()) got->entity = skill_entity(skill, *got, nullptr);
        return place;
      },
      run.fs);
}

Status make_level(CaptureRun& run, LevelRead& read, Entities& out) REQUIRES(host_state_lock) {
  if (!read.listed) return std::unexpected(read.listed.error());
  const auto& listed = *read.listed;
  for (const auto& document : listed)
    if (const auto& failed = read.parts[document.taken].failed) return std::unexpected(*failed);

  if (!read.entities_while_reading()) {
    auto identities = identities_in_order(
        run, listed, [](const user_skills::ListedDocument& document) -> const auto& { return document.skill.projectPath; });
    if (!identities) return std::unexpected(identities.error());
    // Each entity is encoded and digested on one of a few threads.
    base::run_items(listed.size(), base::threads_for(listed.size(), kEntitiesPerThread, kMaxEntityThreads),
                    [&](std::size_t i) {
                      const auto& document = listed[i];
                      auto& parts = read.parts[document.taken];
                      parts.entity = skill_entity(document.skill, parts, (*identities)[i]);
                    });
  }
  for (const auto& document : listed) out.push_back(std::move(*read.parts[document.taken].entity));
  // The resources are kept last: the entities took only their ids.
  for (const auto& document : listed) {
    SkillParts& got = read.parts[document.taken];
    run.keep_resource(std::move(got.body));
    for (auto& [path, file] : got.files) run.keep_resource(std::move(file));
  }
  return {};
}

}  // namespace

Result<Entities> capture_skills(CaptureRun& run) REQUIRES(host_state_lock) {
  auto projects = run.projects();
  if (!projects) return std::unexpected(projects.error());
  Entities out;
  // The global files are read on other threads while this one reads the rows later steps take.
  // The parts hold the lock through this thread, which waits for them.
  LevelRead global;
  if (run.has_rows_ahead())
    base::run_parts(2, [&](unsigned part) REQUIRES(host_state_lock) {
      part == 0 ? run.read_rows_ahead() : read_level(run, global);
    });
  else
    read_level(run, global);
  if (auto ok = make_level(run, global, out); !ok) return std::unexpected(ok.error());
  for (const auto& project : **projects) {
    LevelRead read;
    read.level = CapabilityLevel::project;
    read.project = project.path;
    read_level(run, read);
    if (auto ok = make_level(run, read, out); !ok) return std::unexpected(ok.error());
  }
  return out;
}

Result<Entities> capture_subagents(CaptureRun& run) REQUIRES(host_state_lock) {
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
