// Scheduled tasks: their workspace comes from this device's mappings, and a task that arrives
// here for the first time is stored disabled until the user turns it on.
#include "services/config_sync/apply/handlers.hpp"
#include "services/config_sync/apply/mapping.hpp"
#include "core/records/config_sync_payloads.hpp"
#include "domain/scheduled/store.hpp"
#include "domain/scheduled/update.hpp"

namespace host::config_sync::apply {

Status apply_scheduled_task(const EntityContext& c) REQUIRES(host_state_lock) {
  const auto& e = c.entity;
  auto& db = c.host.db;
  auto payload = decode_payload<records::ScheduledTaskPayload>(e.payload);
  if (!payload) return std::unexpected(payload.error());
  nlohmann::json p = std::move(payload->definition);
  auto folder = resolve_project_root(c.settings, e.payload);
  if (!folder) return std::unexpected(folder.error());
  if (*folder) p["workspacePath"] = **folder;
  std::string id = id_from(e, "automation:").value_or(e.entityId);
  // The store finds the task by the id inside the object, so it must carry the one chosen here.
  p["id"] = id;

  if (e.deleted) {
    auto gone = scheduled::delete_task(db, id);
    if (!gone) return std::unexpected(gone.error());
    return {};
  }
  auto current = scheduled::get_task(db, id);
  if (!current) return std::unexpected(current.error());
  if (*current) {
    auto updated = scheduled::update::update_task(db, p);
    if (!updated) return std::unexpected(updated.error());
    return {};
  }
  p["enabled"] = false;
  auto imported = scheduled::import_tasks(db, {p});
  if (!imported) return std::unexpected(imported.error());
  if (*imported == 0) return {};
  // The import keeps a task's text and model settings only; its schedule and workspace come
  // with the update it now has a row for. A refusal there takes the imported row back too.
  p.erase("enabled");
  auto completed = scheduled::update::update_task(db, p);
  if (!completed) return std::unexpected(completed.error());
  return {};
}

}  // namespace host::config_sync::apply
