// The "automation" step: each scheduled task's definition. Its run state, its enabled flag
// here and its workspace folder stay home; the folder travels as its project's logical id.
#include "core/base/fork_join.hpp"
#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/domains_capture/steps.hpp"
#include "domain/scheduled/store.hpp"
#include "domain/scheduled/task.hpp"

namespace host::config_sync::domains_capture {
namespace {

// Digests per thread: below this a thread costs more than the digests it takes on.
constexpr std::size_t kDigestsPerThread = 128;
constexpr unsigned kMaxThreads = 4;

// The entity without its digest yet.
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
  return domains::undigested_entity("automation", "automation:" + task.id, std::move(task.title),
                                    encode_payload(std::move(payload)), true, true, identity != nullptr, {});
}

}  // namespace

Result<Entities> capture_scheduled_tasks(CaptureRun& run) {
  auto tasks = scheduled::list_tasks(run.host.db);
  if (!tasks) return std::unexpected(tasks.error());
  Entities out;
  out.reserve(tasks->size());
  for (auto& task : *tasks) {
    std::optional<domains::ProjectIdentity> identity;
    if (task.workspacePath) {
      auto found = run.identity(*task.workspacePath);
      if (!found) return std::unexpected(found.error());
      identity = std::move(*found);
    }
    out.push_back(task_entity(task, identity ? &*identity : nullptr));
  }
  // The payloads are built here, so every value is freed by the thread that made it; only the
  // digests, whose texts live and die on one thread, are taken on a few.
  base::run_items(out.size(), base::threads_for(out.size(), kDigestsPerThread, kMaxThreads),
              [&](std::size_t i) { domains::refresh_entity_digest(out[i]); });
  return out;
}

}  // namespace host::config_sync::domains_capture
