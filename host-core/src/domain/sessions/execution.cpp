/*
 * Decides whether a session runs locally or on a bound host. Reading is lenient, as incomplete
 * columns become local, while validate_host_task is strict and gives a distinct refusal for each
 * reason a requested host cannot be used.
 */
#include "domain/sessions/execution.hpp"

#include "core/base/utf8.hpp"
#include "stores/db/project_groups/project_groups.hpp"
#include "core/records/codec.hpp"
#include "domain/sessions/ui_messages.hpp"

namespace host::sessions {
namespace {

bool present_and_not_blank(const std::optional<std::string>& text) {
  return text && !base::trim(*text).empty();
}

}  // namespace

SessionExecution execution_from_columns(const std::optional<std::string>& kind,
                                        const std::optional<std::string>& host_key,
                                        const std::optional<std::string>& working_dir) {
  // A half-filled row falls back to local: kind "host", key "h1" and a folder of " " do not make a
  // host binding.
  if (kind == "host" && present_and_not_blank(host_key) && present_and_not_blank(working_dir))
    return SessionExecution::host(*host_key, *working_dir);
  return SessionExecution::local();
}

Result<SessionExecution> load_session_execution(db::DbConnection& db, std::string_view session_id) {
  auto row = db.query_optional(
      "SELECT execution_kind, execution_host_key, execution_working_dir FROM sessions WHERE id = ?1",
      [](const db::Row& r) { return execution_from_columns(r.opt_text(0), r.opt_text(1), r.opt_text(2)); },
      session_id);
  if (!row) return std::unexpected(row.error());
  // A database failure has already returned, so the fallback covers only the case of no row.
  return row->value_or(SessionExecution::local());
}

Result<SessionExecution> validate_host_task(db::DbConnection& db, const std::optional<std::string>& project_group_id,
                                            std::string_view host_key) {
  // Absent and blank ids both become an empty view, so one test refuses both.
  const std::string_view group_id = project_group_id ? base::trim(*project_group_id) : std::string_view();
  if (group_id.empty()) return fail("projectGroupId is required for a host task");
  auto group = db::project_groups::get_project_group_for_host_task(db, group_id);
  if (!group) return std::unexpected(group.error());
  if (!*group) return fail("project group not found");
  if ((*group)->category != records::ProjectCategory::remote) return fail("host tasks require a remote project");
  const std::string_view wanted = base::trim(host_key);
  // The requested key is trimmed but the bound ones are compared as stored, so " h1 " finds "h1".
  // The first match decides: if its path is blank the request fails, without looking at later
  // hosts.
  for (const auto& host : (*group)->hosts) {
    if (host.hostKey != wanted) continue;
    if (base::trim(host.path).empty()) return fail("host binding has no working directory");
    // Built from the group's own binding, so the folder comes from the project and not from the
    // caller.
    return SessionExecution::host(host.hostKey, host.path);
  }
  return fail("host is not bound to this project");
}

nlohmann::json serialize_session_execution(const std::optional<SessionExecution>& execution) {
  if (!execution) return nullptr;
  return records::encode(*execution);
}

}  // namespace host::sessions
