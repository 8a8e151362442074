/*
 * Stores import jobs and their items as database rows and hands them back as JSON built from typed
 * views. A job's counters are never added up in C++: recount_job_items derives them from the item
 * rows, and the writers that must keep both in step run it in the same transaction as their own
 * change. Status names are checked against fixed lists before a job or a new item is written, but
 * no order of statuses is enforced, so the caller decides which step follows which. The undo reads
 * the items still marked done, then marks each one and removes its origin through the functions at
 * the end.
 */
#include <algorithm>
#include <array>

#include "domain/agent_import/agent_import.hpp"
#include "domain/agent_import/failures.hpp"
#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "core/base/utf8.hpp"
#include "core/records/import_jobs.hpp"

namespace host::agent_import {
namespace {

// phase_of_status has to know these names too: a status added here but not there would pass the
// checks and be shown as "queued".
constexpr std::array<std::string_view, 12> kJobStatuses{
    "queued",   "preflight", "running",     "verifying", "completed", "completed_with_errors",
    "failed",   "canceling", "canceled",    "interrupted", "undoing", "undone"};
// Only done, skipped and failed have a counter of their own on the job. Items in the other states
// show up in total_items alone.
constexpr std::array<std::string_view, 9> kItemStatuses{"pending", "reading",  "writing", "done",        "skipped",
                                                        "failed",  "canceled", "undone",  "undo_skipped"};
constexpr std::array<std::string_view, 5> kUnits{"tasks", "memory", "skills", "providers", "connectors"};
constexpr std::array<std::string_view, 4> kConflicts{"none", "name_collision", "already_imported",
                                                     "version_collision"};
constexpr std::array<std::string_view, 3> kPolicies{"skip", "copy", "overwrite"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view value) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// Not blank, and at most `max` characters as given.
bool sized(std::string_view text, std::size_t max) {
  return !base::trim(text).empty() && base::count_chars(text) <= max;
}

// Parsing runs without exceptions, so a damaged column gives an empty object and the rest of the
// row stays readable. Valid JSON that is not an object, such as a list, comes back as it is.
Json parsed_or_empty(const std::string& text) {
  Json v = Json::parse(text, nullptr, false);
  return v.is_discarded() ? Json::object() : v;
}

// read_job takes these columns by position, so a change in their order must be made in both
// places. The closing blank lets a WHERE or ORDER BY clause be joined on directly.
constexpr db::SqlPiece kJobColumns =
    "SELECT id, source_id, status, conflict_policy, selection_json, total_items, done_items, skipped_items, "
    "failed_items, created_at, finished_at, error_code, error_message FROM import_jobs ";

// Leaves the items unset; get_job adds them afterwards. The phase is not stored but worked out
// from the status on each read, and the times go from stored milliseconds to RFC 3339 text.
records::ImportJobView read_job(const db::Row& r) {
  records::ImportJobView job;
  job.id = r.text(0);
  job.sourceId = r.text(1);
  job.status = r.text(2);
  job.phase = std::string(phase_of_status(job.status));
  job.conflictPolicy = r.text(3);
  job.selection = parsed_or_empty(r.text(4));
  job.totalItems = r.int64(5);
  job.doneItems = r.int64(6);
  job.skippedItems = r.int64(7);
  job.failedItems = r.int64(8);
  job.createdAt = base::format_rfc3339_ms(r.int64(9));
  if (auto f = r.opt_int64(10)) job.finishedAt = base::format_rfc3339_ms(*f);
  job.errorCode = r.opt_text(11);
  job.errorMessage = r.opt_text(12);
  return job;
}

Json read_job_row(const db::Row& r) { return records::encode(read_job(r)); }

// For lookups that need the job alone: the row is encoded at once, so no items can be attached to
// the result any more.
Result<std::optional<Json>> job_by(db::DbConnection& db, db::Sql sql, std::string_view value) {
  return db.query_optional(sql, read_job_row, std::string(value));
}

// Commits only when the body succeeds; an error from the body is returned before the commit is
// reached. The body must use the same connection, or its statements would run outside this
// transaction.
Result<Json> in_transaction(db::DbConnection& db, auto&& body) {
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  auto out = body();
  if (!out) return out;
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  return out;
}

}  // namespace

// Several statuses share a phase: failed, canceled and interrupted all count as "done", because
// the phase says only that work has ended, not how. "queued" and any unknown name fall through to
// the last line.
std::string_view phase_of_status(std::string_view status) {
  if (status == "preflight" || status == "verifying") return status;
  if (status == "running" || status == "canceling") return "reading";
  if (status == "undoing") return "writing";
  if (status == "completed" || status == "completed_with_errors" || status == "failed" || status == "canceled" ||
      status == "interrupted" || status == "undone")
    return "done";
  return "queued";
}

// Returns the existing job when the clientRequestId is already known, so a repeated request does
// not create a second one. The other fields of the repeat are checked for form but not compared
// with the stored job.
Result<Json> begin_job(db::DbConnection& db, const records::JobBeginInput& in) {
  if (!sized(in.sourceId, 64)) return std::unexpected(invalid("sourceId must be 1..64 characters"));
  if (!sized(in.scanToken, 256)) return std::unexpected(invalid("scanToken must be 1..256 characters"));
  if (!one_of(kPolicies, in.conflictPolicy)) return std::unexpected(unknown_value("conflictPolicy", in.conflictPolicy));
  // Both ends are allowed: 0 and 5000 pass, -1 and 5001 are refused. This is only the announced
  // number; recount_job_items may raise it later.
  if (in.totalItems < 0 || in.totalItems > kMaxJobItems)
    return std::unexpected(limit("job items must be 0..=" + std::to_string(kMaxJobItems)));
  if (in.clientRequestId && base::count_chars(*in.clientRequestId) > 128)
    return std::unexpected(invalid("clientRequestId exceeds 128 characters"));
  // The lookup and the insert share one transaction, so the answer to "is this request known"
  // belongs to the same unit of work as the new row.
  return in_transaction(db, [&]() -> Result<Json> {
    if (in.clientRequestId) {
      auto known = job_by(db, db::sql_join<kJobColumns, "WHERE client_request_id = ?1">, *in.clientRequestId);
      if (!known) return std::unexpected(known.error());
      // This job comes back without its items, while a newly created one goes through get_job and
      // carries an empty list.
      if (*known) return std::move(**known);
    }
    const std::string id = base::new_random_uuid();
    auto ins = db.execute(
        "INSERT INTO import_jobs (id, source_id, adapter_version, source_root, source_version, scan_token, "
        "client_request_id, status, conflict_policy, selection_json, destination_json, total_items, created_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'queued', ?8, ?9, ?10, ?11, ?12)",
        id, in.sourceId, in.adapterVersion, in.sourceRoot, in.sourceVersion, in.scanToken, in.clientRequestId,
        in.conflictPolicy, in.selection.dump(), in.destination.dump(), in.totalItems, base::now_ms());
    if (!ins) return std::unexpected(ins.error());
    // Reading the row back, instead of building the answer from the input, gives the caller the
    // stored values and defaults. It works before the commit because the same connection sees its
    // own insert.
    auto job = get_job(db, id);
    if (!job) return std::unexpected(job.error());
    if (!*job) return std::unexpected(Error::internal("job disappeared after insert"));
    return std::move(**job);
  });
}

// Inserts an item or updates the one with the same job and key, so an item can be reported again
// as it moves from "pending" to "done". The checks come first and leave the database untouched on
// refusal.
Status record_job_item(db::DbConnection& db, const records::JobItemInput& in) {
  if (in.itemKey.empty() || base::count_chars(in.itemKey) > 512)
    return std::unexpected(invalid("itemKey must be 1..512 characters"));
  if (!one_of(kUnits, in.unit)) return std::unexpected(unknown_value("unit", in.unit));
  if (!one_of(kItemStatuses, in.status)) return std::unexpected(unknown_value("status", in.status));
  if (in.conflict && !one_of(kConflicts, *in.conflict)) return std::unexpected(unknown_value("conflict", *in.conflict));
  std::optional<std::string> previous;
  if (in.previous) {
    // The limit applies to the serialized text in bytes: 262144 bytes pass, one more is refused.
    // Without a snapshot the value stays null, which is what lets COALESCE below keep the earlier
    // one.
    previous = in.previous->dump();
    if (previous->size() > kMaxPreviousBytes) return std::unexpected(limit("previous snapshot exceeds 256 KiB"));
  }
  // Unlike the snapshot, missing metadata is written as "{}" and so replaces what an earlier
  // report of this item stored.
  const std::string meta = in.targetMeta ? in.targetMeta->dump() : "{}";
  auto done = in_transaction(db, [&]() -> Result<Json> {
    // A repeated key keeps its first unit and name, and its snapshot unless a new one comes.
    auto up = db.execute(
        "INSERT INTO import_job_items (job_id, item_key, unit, external_id, display_name, status, conflict, "
        "target_kind, target_id, target_meta_json, fingerprint, previous_json, bytes, message_count, error_code, "
        "error_detail, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17) "
        "ON CONFLICT (job_id, item_key) DO UPDATE SET status = excluded.status, conflict = excluded.conflict, "
        "target_kind = excluded.target_kind, target_id = excluded.target_id, "
        "target_meta_json = excluded.target_meta_json, fingerprint = excluded.fingerprint, bytes = excluded.bytes, "
        "message_count = excluded.message_count, error_code = excluded.error_code, "
        "error_detail = excluded.error_detail, updated_at = excluded.updated_at, "
        "previous_json = COALESCE(excluded.previous_json, import_job_items.previous_json)",
        in.jobId, in.itemKey, in.unit, in.externalId, in.displayName, in.status, in.conflict.value_or("none"),
        in.targetKind, in.targetId, meta, in.fingerprint, previous, in.bytes, in.messageCount, in.errorCode,
        in.errorDetail, base::now_ms());
    if (!up) return std::unexpected(up.error());
    if (auto st = recount_job_items(db, in.jobId); !st) return std::unexpected(st.error());
    // The value is dropped by the caller; it only satisfies the result type of in_transaction.
    return Json();
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

// Counts afresh each time, so it can be repeated without harm. total_items only grows: announced
// 10 with 3 rows stays 10, with 12 rows it becomes 12. Undone items leave done_items, so that
// number falls as an undo proceeds. It opens no transaction itself and can therefore run inside a
// caller's.
Status recount_job_items(db::DbConnection& db, std::string_view job_id) {
  return db::status_of(db.execute(
      "UPDATE import_jobs SET "
      "done_items = (SELECT COUNT(*) FROM import_job_items WHERE job_id = ?1 AND status = 'done'), "
      "skipped_items = (SELECT COUNT(*) FROM import_job_items WHERE job_id = ?1 AND status = 'skipped'), "
      "failed_items = (SELECT COUNT(*) FROM import_job_items WHERE job_id = ?1 AND status = 'failed'), "
      "total_items = MAX(total_items, (SELECT COUNT(*) FROM import_job_items WHERE job_id = ?1)) WHERE id = ?1",
      std::string(job_id)));
}

Result<bool> set_job_status(db::DbConnection& db, std::string_view job_id, std::string_view status) {
  if (!one_of(kJobStatuses, status)) return std::unexpected(unknown_value("status", status));
  // started_at is set by the first of the three working statuses and then kept, so going from
  // "preflight" to "running" does not restart the clock.
  auto changed = db.execute(
      "UPDATE import_jobs SET status = ?2, started_at = CASE WHEN ?2 IN ('running', 'preflight', 'verifying') "
      "AND started_at IS NULL THEN ?3 ELSE started_at END WHERE id = ?1",
      std::string(job_id), std::string(status), base::now_ms());
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

// Can run more than once for a job. finished_at keeps its first value, so finishing with "undone"
// later sets undone_at beside the original end time, while the error fields are replaced on every
// call, also by null.
Result<Json> finish_job(db::DbConnection& db, const records::JobFinishInput& in) {
  if (!one_of(kJobStatuses, in.status)) return std::unexpected(unknown_value("status", in.status));
  return in_transaction(db, [&]() -> Result<Json> {
    auto up = db.execute(
        "UPDATE import_jobs SET status = ?2, error_code = ?3, error_message = ?4, "
        "finished_at = COALESCE(finished_at, ?5), undone_at = CASE WHEN ?2 = 'undone' THEN ?5 ELSE undone_at END "
        "WHERE id = ?1",
        in.jobId, in.status, in.errorCode, in.errorMessage, base::now_ms());
    if (!up) return std::unexpected(up.error());
    if (auto st = recount_job_items(db, in.jobId); !st) return std::unexpected(st.error());
    auto job = get_job(db, in.jobId);
    if (!job) return std::unexpected(job.error());
    // An unknown id matches no row in the two updates, which is not an error there; only this read
    // reveals it.
    if (!*job) return std::unexpected(not_found("import job"));
    return std::move(**job);
  });
}

// Keeps the typed view until the items are attached and encodes last, which is why it does not use
// job_by.
Result<std::optional<Json>> get_job(db::DbConnection& db, std::string_view job_id) {
  auto job = db.query_optional(db::sql_join<kJobColumns, "WHERE id = ?1">, read_job, std::string(job_id));
  if (!job) return std::unexpected(job.error());
  if (!*job) return std::optional<Json>();
  auto items = list_job_items(db, job_id);
  if (!items) return std::unexpected(items.error());
  (*job)->items = std::move(*items);
  return std::optional<Json>(records::encode(**job));
}

Result<Json> list_jobs(db::DbConnection& db, const std::optional<std::string>& source_id, std::int64_t limit) {
  // Out-of-range limits are pulled in rather than refused: 0 becomes 1 and 500 becomes 100.
  limit = std::clamp<std::int64_t>(limit, 1, 100);
  auto rows = source_id ? db.query_all(db::sql_join<kJobColumns, "WHERE source_id = ?1 ORDER BY created_at DESC LIMIT ?2">,
                                       read_job_row, *source_id, limit)
                        : db.query_all(db::sql_join<kJobColumns, "ORDER BY created_at DESC LIMIT ?1">, read_job_row,
                                       limit);
  if (!rows) return std::unexpected(rows.error());
  return Json(std::move(*rows));
}

Result<Json> list_job_items(db::DbConnection& db, std::string_view job_id) {
  auto rows = db.query_all(
      "SELECT item_key, unit, display_name, status, error_code, error_detail FROM import_job_items "
      "WHERE job_id = ?1 ORDER BY rowid",
      [](const db::Row& r) {
        // Without a display name the item key is shown. Rows come in the order of first recording,
        // since an update on conflict keeps the rowid.
        return records::encode(records::ImportJobItemView{r.text(0), r.text(1), r.opt_text(2).value_or(r.text(0)),
                                                          r.text(3), r.opt_text(4), r.opt_text(5)});
      },
      std::string(job_id));
  if (!rows) return std::unexpected(rows.error());
  return Json(std::move(*rows));
}

// Items already marked "undone" or "undo_skipped" no longer match, so a repeated undo sees only
// what is left. The list is read in full before it is returned, so the caller may change item
// statuses while walking it.
Result<std::vector<UndoTarget>> list_done_items(db::DbConnection& db, std::string_view job_id) {
  return db.query_all(
      "SELECT item_key, unit, target_kind, target_id, target_meta_json, fingerprint FROM import_job_items "
      "WHERE job_id = ?1 AND status = 'done' ORDER BY rowid",
      [](const db::Row& r) {
        return UndoTarget{r.text(0), r.text(1), r.text(2), r.text(3), parsed_or_empty(r.text(4)), r.text(5)};
      },
      std::string(job_id));
}

Status mark_item_undo_status(db::DbConnection& db, std::string_view job_id, std::string_view item_key,
                             std::string_view status) {
  // Status and counters change together, so a reader never finds an undone item still counted as
  // done. The status text is not checked here; the caller must pass a valid one.
  auto done = in_transaction(db, [&]() -> Result<Json> {
    auto up = db.execute("UPDATE import_job_items SET status = ?3, updated_at = ?4 WHERE job_id = ?1 AND item_key = ?2",
                         std::string(job_id), std::string(item_key), std::string(status), base::now_ms());
    if (!up) return std::unexpected(up.error());
    if (auto st = recount_job_items(db, job_id); !st) return std::unexpected(st.error());
    return Json();
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

// Changes only the item row. The job's counters keep their old values until something recounts,
// such as finish_job.
Status update_item_status(db::DbConnection& db, std::string_view job_id, std::string_view item_key,
                          std::string_view status, std::string_view error_code, std::string_view error_detail) {
  return db::status_of(db.execute(
      "UPDATE import_job_items SET status = ?3, error_code = ?4, error_detail = ?5, updated_at = ?6 "
      "WHERE job_id = ?1 AND item_key = ?2",
      std::string(job_id), std::string(item_key), std::string(status), std::string(error_code),
      std::string(error_detail), base::now_ms()));
}

// The job id is part of the match, so an origin that another job recorded for the same object
// stays.
Status delete_item_origin(db::DbConnection& db, std::string_view job_id, std::string_view target_kind,
                          std::string_view target_id) {
  return db::status_of(
      db.execute("DELETE FROM import_object_origins WHERE job_id = ?1 AND target_kind = ?2 AND target_id = ?3",
                 std::string(job_id), std::string(target_kind), std::string(target_id)));
}

}  // namespace host::agent_import
