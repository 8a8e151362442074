// The "automation" step: each scheduled task's definition. Its run state, its enabled flag
// here and its workspace folder stay home; the folder travels as its project's logical id.
#include "core/base/fork_join.hpp"
#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/domains_capture/steps.hpp"
#include "domain/scheduled/task.hpp"

namespace host::config_sync::domains_capture {
namespace {

// Tasks per thread: below this a thread costs more than the encoding it takes on.
constexpr std::size_t kTasksPerThread = 64;
constexpr unsigned kMaxThreads = 4;

// The entity without its digest yet; the task gives up what the entity takes.
records::PortableEntity task_entity(records::ScheduledTaskRecord& task, const domains::ProjectIdentity* identity) {
  records::ScheduledTaskPayload payload;
  // The members that stay home are not built only to be erased (the rows come without
  // their times).
  task.workspacePath.reset();
  payload.definition = members_of(scheduled::serialize_task(task));
  records::erase_members(payload.definition, records::kScheduledTaskLocalMembers);
  if (identity) put_project_refs(*identity, payload, &records::ScheduledTaskPayload::workspaceProjectLogicalId);
  return domains::undigested_entity("automation", "automation:" + task.id, std::move(task.title),
                                    encode_payload(std::move(payload)), true, true, identity != nullptr, {});
}

}  // namespace

Result<Entities> capture_scheduled_tasks(CaptureRun& run) REQUIRES(host_state_lock) {
  auto tasks = run.task_rows();
  if (!tasks) return std::unexpected(tasks.error());
  auto identities = identities_in_order(
      run, *tasks, [](const records::ScheduledTaskRecord& task) -> const auto& { return task.workspacePath; });
  if (!identities) return std::unexpected(identities.error());
  // Each entity is encoded and digested on one of a few threads.
  Entities out(tasks->size());
  base::run_items(out.size(), base::threads_for(out.size(), kTasksPerThread, kMaxThreads), [&](std::size_t i) {
    out[i] = task_entity((*tasks)[i], (*identities)[i]);
    domains::refresh_entity_digest(out[i]);
  });
  return out;
}

}  // namespace host::config_sync::domains_capture
