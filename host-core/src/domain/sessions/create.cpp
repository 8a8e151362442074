/*
 * Creates a session row from optional inputs by filling in defaults, checking them, resolving the
 * project and inserting. The summary it returns is put together from the same local values that
 * went into the insert, not read back from the table.
 */
#include "domain/sessions/create.hpp"

#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "core/base/utf8.hpp"
#include "stores/db/projects.hpp"
#include "stores/db/sessions_table.hpp"
#include "domain/sessions/ui_messages.hpp"
#include "domain/sessions/vocabulary.hpp"

namespace host::sessions {

Result<records::SessionSummary> create_session(db::DbConnection& db, const CreateSessionInput& input) {
  // Used for the row and for both summary times, so createdAt and updatedAt start out equal.
  const std::int64_t now = base::now_ms();
  const std::string id = base::new_random_uuid();

  std::optional<std::string> group_id;
  // A blank group id is stored as no group.
  if (input.projectGroupId) {
    auto trimmed = base::trim(*input.projectGroupId);
    if (!trimmed.empty()) group_id = std::string(trimmed);
  }
  const std::string title = input.title.value_or("New task");
  // Judged by the text alone, so a caller that sends a default title explicitly is recorded as
  // "default" too.
  const std::string title_source = is_default_title(title) ? "default" : "manual";
  const std::string mode = normalize_session_mode(input.mode);
  const std::string thinking = input.thinkingLevel.value_or(default_thinking_level());
  // Both checks, here and for the permission mode, come before the project upsert, so a refused
  // value does not leave a new project behind.
  if (auto ok = validate_thinking_level(thinking); !ok) return std::unexpected(ok.error());
  const std::string permission = input.permissionMode.value_or("inherit");
  if (auto ok = validate_permission_mode(permission); !ok) return std::unexpected(ok.error());
  const auto vode = normalize_vode_mode(input.vodeMode);

  std::optional<std::int64_t> project_id;
  std::optional<std::string> project_path;
  if (input.projectPath && !base::trim(*input.projectPath).empty()) {
    auto upserted = db::repositories::upsert_project(db, *input.projectPath, false);
    if (!upserted) return std::unexpected(upserted.error());
    if (!*upserted) return fail("project path must not be blank");
    project_id = **upserted;
    // The path is read back by id, so the summary shows the stored path and not the text the
    // caller typed.
    auto path = db::repositories::get_project_path(db, *project_id);
    if (!path) return std::unexpected(path.error());
    project_path = *path;
  }

  // Key and folder are filled only for the host kind; any other execution, or none, is stored as
  // "local" with both columns empty.
  const bool on_host = input.execution && input.execution->kind == records::SessionExecution::Kind::host;
  std::optional<std::string> host_key, working_dir;
  if (on_host) {
    host_key = input.execution->hostKey;
    working_dir = input.execution->workingDir;
  }
  auto inserted = db::sessions_table::insert_new(
      db, {id, title, project_id, group_id, input.providerId, input.modelId, mode, thinking, permission, vode,
           title_source, now, std::string(on_host ? "host" : "local"), host_key, working_dir});
  if (!inserted) return std::unexpected(inserted.error());

  // A setting added to the insert above has to be added here as well, or the caller will not see
  // it until the session is next read.
  records::SessionSummary s;
  s.id = id;
  s.title = title;
  s.projectPath = project_path;
  s.projectGroupId = group_id;
  if (on_host) s.execution = *input.execution;
  s.modelId = input.modelId;
  s.providerId = input.providerId;
  s.mode = mode;
  s.vodeMode = vode;
  s.thinkingLevel = thinking;
  s.permissionMode = permission;
  s.createdAt = base::format_rfc3339_ms(now);
  s.updatedAt = s.createdAt;
  return s;
}

}  // namespace host::sessions
