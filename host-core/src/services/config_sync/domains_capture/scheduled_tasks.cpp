// The "automation" step: each scheduled task's definition. Its run state, its enabled flag
// here and its workspace folder stay home; the folder travels as its project's logical id.
#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/domains_capture/steps.hpp"
#include "domain/scheduled/store.hpp"
#include "domain/scheduled/task.hpp"

namespace host::config_sync::domains_capture {

Result<Entities> capture_scheduled_tasks(CaptureRun& run) {
  auto tasks = scheduled::list_tasks(run.host.db);
  if (!tasks) return std::unexpected(tasks.error());
  Entities out;
  out.reserve(tasks->size());
  for (auto& task : *tasks) {
    records::ScheduledTaskPayload payload;
    const std::optional<std::string> workspace = std::move(task.workspacePath);
    // The members that stay home are not built only to be erased.
    task.workspacePath.reset();
    task.lastRunAt.reset();
    task.nextRunAt.reset();
    task.createdAt.clear();
    task.updatedAt.clear();
    payload.definition = members_of(scheduled::serialize_task(task));
    records::erase_members(payload.definition, records::kScheduledTaskLocalMembers);
    if (workspace) {
      auto identity = run.identity(*workspace);
      if (!identity) return std::unexpected(identity.error());
      put_project_refs(*identity, payload, &records::ScheduledTaskPayload::workspaceProjectLogicalId);
    }
    out.push_back(domains::portable_entity_from_owned("automation", "automation:" + task.id, std::move(task.title),
                                                      encode_payload(std::move(payload)), true, true,
                                                      workspace.has_value(), {}));
  }
  return out;
}

}  // namespace host::config_sync::domains_capture
