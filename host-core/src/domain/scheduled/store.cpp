/*
 * Reads and writes rows of scheduled_tasks through the connection the caller passes in. A task's
 * settings live partly in columns and partly in the JSON text of config_json, so new tasks and
 * imported ones first have their input shaped by the helpers of task.cpp, while reads turn rows
 * back into records through the two row readers there. The next run time is held twice, in the
 * next_run_at column and as nextRunAt in the config, and code that changes one has to keep the
 * other in step. Of these functions, import_tasks alone opens a transaction; the others rely on
 * the lock their caller holds.
 */
#include "domain/scheduled/store.hpp"

#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "core/base/utf8.hpp"
#include "domain/scheduled/automation.hpp"
#include "domain/scheduled/runs.hpp"

namespace host::scheduled {
namespace {

// Counted in characters: prefix_bytes turns it into a byte length, so the cut does not split a
// multi-byte character.
constexpr std::size_t kTitleChars = 80;

// Joins the shared column list with a tail at compile time. The row readers take columns by
// position, so a tail may filter or sort but must not change what is selected.
template <db::SqlPiece Tail>
constexpr db::Sql query = db::sql_join<kTaskSelect, Tail>;

// A title that is missing, not text or blank gives way to the prompt, then to a fixed text.
// Trimming serves the blank test alone; a title that is used keeps its outer spaces.
std::string create_title(const Json& input, const std::string& prompt) {
  std::string title;
  if (const Json* t = member(input, "title"); t && t->is_string() && !base::trim(t->get<std::string>()).empty())
    title = t->get<std::string>();
  else if (!prompt.empty())
    title = prompt;
  else
    title = "Scheduled task";
  return title.substr(0, base::prefix_bytes(title, kTitleChars));
}

// Accepts RFC 3339 text alone. A number gives none, so the importer falls back as if the member
// were missing.
std::optional<std::int64_t> input_time(const Json& item, const char* name) {
  const Json* v = member(item, name);
  if (!v || !v->is_string()) return std::nullopt;
  return base::parse_rfc3339_ms(v->get<std::string>());
}

// A JSON boolean is required: 1 or "true" yields the fallback.
bool input_flag(const Json& input, const char* name, bool fallback) {
  const Json* v = member(input, name);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

}  // namespace

Result<std::vector<ScheduledTaskRecord>> list_tasks(db::DbConnection& db) {
  return db.query_all(query<"ORDER BY created_at DESC">, task_from_row);
}

Result<std::vector<ScheduledTaskRecord>> list_task_definitions(db::DbConnection& db) {
  return db.query_all(query<"ORDER BY created_at DESC">, task_definition_from_row);
}

Result<std::optional<ScheduledTaskRecord>> get_task(db::DbConnection& db, std::string_view id) {
  return db.query_optional(query<"WHERE id = ?1">, task_from_row, id);
}

// Disabled and paused tasks count towards the limit; archived ones do not.
Result<std::int64_t> query_active_task_count(db::DbConnection& db) {
  return db.query_row("SELECT COUNT(*) FROM scheduled_tasks WHERE archived = 0",
                      [](const db::Row& r) { return r.int64(0); });
}

Result<ScheduledTaskRecord> create_task(db::DbConnection& db, const Json& input) {
  auto count = query_active_task_count(db);
  if (!count) return std::unexpected(count.error());
  // With a limit of 50, a count of 49 passes and creates the fiftieth task; a count of 50 is
  // refused.
  if (*count >= kTaskLimit) return fail("SCHEDULE_TASK_LIMIT");
  const Json* p = member(input, "prompt");
  const std::string prompt = p && p->is_string() ? p->get<std::string>() : std::string();
  const std::string title = create_title(input, prompt);
  const std::string cadence = normalize_cadence(member(input, "cadence"));
  const std::string mode = input_mode(input);
  Json config = config_object_from_value(input_config_member(input));
  if (auto st = automation::apply_config_patch(config, input, cadence, base::now_ms()); !st)
    return std::unexpected(st.error());
  // Read after the patch, which may set nextRunAt, and before config is moved away on the next
  // step. The column and the config text therefore start with the same time.
  const auto next = json_integer(member(config, "nextRunAt"));
  const std::string config_text = config_text_with_mode(std::move(config), mode);
  const std::string id = base::new_random_uuid();
  const std::int64_t created = base::now_ms();
  // Used here to choose the default output mode: "reuse" without an outputMode stores "merged",
  // and a missing session mode stores "independent".
  const std::string session_mode = config_session_mode(member(input, "sessionMode")).value_or("perRun");
  const std::string output_mode = normalize_output_mode(member(input, "outputMode"), session_mode);
  // Text is parsed as RFC 3339 and an integer is stored as given. Anything else, a missing member
  // included, leaves NULL.
  std::optional<std::int64_t> expires;
  if (const Json* e = member(input, "expiresAt"); e && e->is_string())
    expires = base::parse_rfc3339_ms(e->get<std::string>());
  else
    expires = json_integer(e);
  auto inserted = db.execute(
      "INSERT INTO scheduled_tasks (id, title, prompt, cadence, config_json, enabled, created_at, updated_at, "
      "output_mode, expires_at, delete_after_run, next_run_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7, ?8, ?9, ?10, ?11)",
      id, title, prompt, cadence, config_text, input_flag(input, "enabled", true), created, output_mode, expires,
      input_flag(input, "deleteAfterRun", false), next);
  if (!inserted) return std::unexpected(inserted.error());
  // Reading the row back gives the caller the record later reads will give, with column defaults
  // and config fallbacks applied.
  auto task = get_task(db, id);
  if (!task) return std::unexpected(task.error());
  if (!*task) return fail("created task could not be read back");
  return std::move(**task);
}

Result<std::int64_t> import_tasks(db::DbConnection& db, const std::vector<Json>& items) {
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  std::int64_t count = 0;
  for (const Json& item : items) {
    const Json* id = member(item, "id");
    const Json* prompt = member(item, "prompt");
    if (!id || !id->is_string() || !prompt || !prompt->is_string()) continue;
    const Json* t = member(item, "title");
    const std::string title = t && t->is_string() ? t->get<std::string>() : "Scheduled task";
    Json config = config_object_from_value(input_config_member(item));
    // A failed check does not drop the item. It is still inserted, with the config it carried and
    // without the settings copied here.
    if (automation::validate_config_input(item)) automation::copy_config_settings(config, item);
    const auto next = json_integer(member(config, "nextRunAt"));
    const std::string config_text = config_text_with_mode(std::move(config), input_mode(item));
    // An item without createdAt is dated now. One without updatedAt takes its creation time, so an
    // old task does not look freshly edited.
    const std::int64_t created = input_time(item, "createdAt").value_or(base::now_ms());
    const std::int64_t updated = input_time(item, "updatedAt").value_or(created);
    // An id already stored changes no row and adds 0 to the count, so three items with one known
    // id return 2. Columns not listed take the table's defaults.
    auto n = db.execute(
        "INSERT OR IGNORE INTO scheduled_tasks (id, title, prompt, cadence, enabled, config_json, last_run_at, "
        "created_at, updated_at, next_run_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10)",
        id->get<std::string>(), title, prompt->get<std::string>(), normalize_cadence(member(item, "cadence")),
        input_flag(item, "enabled", true), config_text, input_time(item, "lastRunAt"), created, updated, next);
    if (!n) return std::unexpected(n.error());
    count += *n;
  }
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return count;
}

Result<bool> delete_task(db::DbConnection& db, std::string_view id) {
  auto running = runs::has_running_run(db, id);
  if (!running) return std::unexpected(running.error());
  // The check and the delete are two statements; the caller's lock keeps a run from starting
  // between them.
  if (*running) return fail("cannot delete a running task");
  auto n = db.execute("DELETE FROM scheduled_tasks WHERE id = ?1", id);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

Status set_merged_session(db::DbConnection& db, std::string_view id, std::string_view session_id) {
  return db::status_of(db.execute("UPDATE scheduled_tasks SET merged_session_id = ?1 WHERE id = ?2", session_id, id));
}

// The WHERE clause tests and marks the task in one statement. A task holds one request at a time:
// asking again overwrites the time, which also moves it back in list_requested_runs.
Result<std::optional<ScheduledTaskRecord>> request_run(db::DbConnection& db, std::string_view id) {
  auto n = db.execute(
      "UPDATE scheduled_tasks SET run_requested_at = ?1, updated_at = ?1 WHERE id = ?2 AND enabled = 1 "
      "AND archived = 0 AND pause_reason IS NULL",
      base::now_ms(), id);
  if (!n) return std::unexpected(n.error());
  if (*n == 0) return std::optional<ScheduledTaskRecord>();
  return get_task(db, id);
}

// Requiring enabled = 1 keeps the first reason: pausing again changes nothing and returns false.
// The config copy of the next run time must be cleared too, because config_next_run_at falls back
// to it when the column is NULL. json('null') stores a JSON null, where a bare 'null' would store
// that word as text.
Result<bool> pause_task(db::DbConnection& db, std::string_view id, std::string_view reason) {
  auto n = db.execute(
      "UPDATE scheduled_tasks SET enabled = 0, pause_reason = ?1, next_run_at = NULL, "
      "config_json = json_set(config_json, '$.nextRunAt', json('null')), updated_at = ?2 WHERE id = ?3 AND enabled = 1",
      reason, base::now_ms(), id);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// Looks at the next_run_at column, not the config copy. A time equal to `now` is due, the longest
// overdue task comes first, and a manual task is left out even if it has a time.
Result<std::vector<ScheduledTaskRecord>> list_due_tasks(db::DbConnection& db, std::int64_t now) {
  return db.query_all(query<"WHERE enabled = 1 AND archived = 0 AND pause_reason IS NULL AND next_run_at IS NOT NULL "
                            "AND next_run_at <= ?1 AND cadence <> 'manual' ORDER BY next_run_at ASC">,
                      task_from_row, now);
}

// Repeats the conditions of request_run because a task can change after the request; pause_task,
// for one, leaves run_requested_at set. Cadence is not tested, so manual tasks are listed too.
Result<std::vector<std::pair<std::string, std::int64_t>>> list_requested_runs(db::DbConnection& db) {
  return db.query_all(
      "SELECT id, run_requested_at FROM scheduled_tasks WHERE run_requested_at IS NOT NULL AND enabled = 1 "
      "AND archived = 0 AND pause_reason IS NULL ORDER BY run_requested_at ASC",
      [](const db::Row& r) { return std::pair<std::string, std::int64_t>(r.text(0), r.int64(1)); });
}

Status clear_stale_merged_sessions(db::DbConnection& db) {
  return db::status_of(db.execute(
      "UPDATE scheduled_tasks SET merged_session_id = NULL WHERE merged_session_id IS NOT NULL AND NOT EXISTS "
      "(SELECT 1 FROM sessions s WHERE s.id = scheduled_tasks.merged_session_id AND s.deleted_at IS NULL)"));
}

Status move_tasks_to_project(db::DbConnection& db, std::int64_t from, std::int64_t to) {
  // The new project binds to ?1 and the old one to ?2, the reverse of the parameter order.
  return db::status_of(db.execute("UPDATE scheduled_tasks SET project_id = ?1 WHERE project_id = ?2", to, from));
}

// Compares the whole stored text, so `old_json` must match byte for byte; other spacing or key
// order finds no row. Tasks sharing the same text change together.
Status relocate_task_config(db::DbConnection& db, const std::string& old_json, const std::string& new_json) {
  return db::status_of(
      db.execute("UPDATE scheduled_tasks SET config_json = ?1 WHERE config_json = ?2", new_json, old_json));
}

}  // namespace host::scheduled
