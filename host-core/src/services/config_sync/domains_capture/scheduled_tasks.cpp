// The "automation" step: each scheduled task's definition. Its run state, its enabled flag
// here and its workspace folder stay home; the folder travels as its project's logical id.
#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/domains_capture/item_parts.hpp"
#include "services/config_sync/domains_capture/steps.hpp"
#include "domain/scheduled/store.hpp"
#include "domain/scheduled/task.hpp"

namespace host::config_sync::domains_capture {
namespace {

// Tasks per thread: below this a thread costs more than the encoding it takes on.
constexpr std::size_t kTasksPerThread = 96;
constexpr unsigned kMaxThreads = 4;

records::PortableEntity task_entity(records::ScheduledTaskRecord& task, const domains::ProjectIdentity* identity) {
  records::ScheduledTaskPayload payload;
  // The members that stay home are not built only to be erased.
  task.workspacePath.reset();
  task.lastRunAt.reset();
  task.nextRunAt.reset();
  task.createdAt.clear();
  task.updatedAt.clear();
  payload.definition = members_of(scheduled::serialize_task(task));
  records::erase_members(payload.definition, records::kScheduledTaskLocalMembers);
  if (identity) put_project_refs(*identity, payload, &records::ScheduledTaskPayload::workspaceProjectLogicalId);
  return domains::portable_entity_from_owned("automation", "automation:" + task.id, std::move(task.title),
                                             encode_payload(std::move(payload)), true, true, identity != nullptr, {});
}

}  // namespace

Result<Entities> capture_scheduled_tasks(CaptureRun& run) {
  auto tasks = scheduled::list_tasks(run.host.db);
  if (!tasks) return std::unexpected(tasks.error());
  // The identity store is this thread's alone: every workspace's identity is asked first, in
  // task order; the entities are then encoded and digested on a few threads.
  std::vector<const domains::ProjectIdentity*> identities(tasks->size(), nullptr);
  std::map<std::string, domains::ProjectIdentity> known;
  for (std::size_t i = 0; i < tasks->size(); ++i) {
    const auto& workspace = (*tasks)[i].workspacePath;
    if (!workspace) continue;
    auto at = known.find(*workspace);
    if (at == known.end()) {
      auto identity = run.identity(*workspace);
      if (!identity) return std::unexpected(identity.error());
      at = known.emplace(*workspace, std::move(*identity)).first;
    }
    identities[i] = &at->second;
  }
  std::vector<records::PortableEntity> out(tasks->size());
  build_items(tasks->size(), threads_for(tasks->size(), kTasksPerThread, kMaxThreads),
              [&](std::size_t i) { out[i] = task_entity((*tasks)[i], identities[i]); });
  return out;
}

}  // namespace host::config_sync::domains_capture
