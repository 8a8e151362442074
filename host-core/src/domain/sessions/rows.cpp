/*
 * Reads and changes session rows in the database, and ties the removal of a session's files to the
 * removal of its row. Summary reads share one select and one row reader: the listings walk its
 * rows through a callback, while a single lookup adds an id condition. Renaming, moving and
 * deleting report an id without a row as false or not_found rather than as an error. Deletion goes
 * through the file removal before the row is touched, and the bulk remover repeats that same file
 * step for each id.
 */
#include "domain/sessions/rows.hpp"

#include "core/base/clock.hpp"
#include "core/records/encoded_record.hpp"
#include "stores/db/projects.hpp"
#include "core/fs/fs.hpp"
#include "stores/review/rollback.hpp"
#include "stores/scratch/scratch.hpp"
#include "domain/sessions/summary.hpp"
#include "domain/sessions/transcript_cache.hpp"
#include "domain/sessions/vocabulary.hpp"
#include "stores/transcripts/paths.hpp"
#include "stores/transcripts/transcript.hpp"
#include "stores/db/sessions_table.hpp"

namespace host::sessions {
namespace {

// The id breaks ties between sessions changed in the same millisecond, so their order stays the
// same from one listing to the next.
constexpr db::Sql kListSql = db::sql_join<kSummarySelect, " ORDER BY s.updated_at DESC, s.id DESC">;
// Appending AND works only because the shared select ends inside its WHERE clause; the deleted_at
// test there still applies, so a deleted session reads as none.
constexpr db::Sql kOneSql = db::sql_join<kSummarySelect, " AND s.id = ?1">;

// Three outcomes are nested here: the statement can fail, no row can match, and a matched row can
// itself fail to read. They are unwrapped in that order, so a row that cannot be read is an error
// and not an absent session.
Result<std::optional<records::SessionSummary>> summary_of(db::DbConnection& db, std::string_view id, RowTimes* times) {
  auto row = db.query_optional(kOneSql, [&](const db::Row& r) { return read_summary_row(r, times); }, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<records::SessionSummary>();
  if (!**row) return std::unexpected((**row).error());
  return std::optional<records::SessionSummary>(std::move(***row));
}

}  // namespace

namespace {

// Each listed session's summary, newest change first, handed to `take` as it is read.
template <typename Take>
Status each_listed_summary(db::DbConnection& db, Take&& take) {
  auto st = db.prepare_cached(kListSql);
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) return {};
    auto summary = read_summary_row(st->row());
    // Rows before a bad one have already gone to `take`, so a caller must drop what it gathered
    // when the status is an error, as both callers below do.
    if (!summary) return std::unexpected(summary.error());
    take(std::move(*summary));
  }
}

}  // namespace

Result<std::vector<records::SessionSummary>> list_sessions(db::DbConnection& db) {
  std::vector<records::SessionSummary> out;
  if (auto st = each_listed_summary(db, [&](records::SessionSummary s) { out.push_back(std::move(s)); }); !st)
    return std::unexpected(st.error());
  return out;
}

Result<nlohmann::json> encode_session_list_answer(db::DbConnection& db, const std::set<std::string>& hidden) {
  // Written row by row into encoded pieces of many rows each, which the answer's line lets go
  // of as it is written: no whole text is built and copied after.
  constexpr std::size_t kPieceBytes = 64 * 1024;
  nlohmann::json rows = nlohmann::json::array();
  std::string piece;
  // Turns the gathered text into one array element and empties the buffer, so the next piece
  // starts without a leading comma.
  const auto flush = [&] {
    rows.push_back(records::encoded_text(std::vector<std::uint8_t>(piece.begin(), piece.end())));
    piece.clear();
  };
  auto st = each_listed_summary(db, [&](records::SessionSummary summary) {
    if (hidden.contains(summary.id)) return;
    if (!piece.empty()) piece += ',';
    // A session run on another host gains a member its record does not have.
    if (summary.execution)
      records::append_json_text(piece, session_value(summary));
    else
      records::append_encoded_record(piece, summary);
    // Tested after a whole row is added, so a row is never split between pieces: at 65,000 bytes,
    // a comma and a row of 1,000 give 66,001, which passes 65,536 and closes the piece.
    if (piece.size() >= kPieceBytes) flush();
  });
  if (!st) return std::unexpected(st.error());
  // The remaining rows may not fill a piece. When no session is listed nothing is flushed and the
  // array stays empty.
  if (!piece.empty()) flush();
  return nlohmann::json{{"sessions", std::move(rows)}};
}

Result<std::vector<std::string>> list_live_session_ids(db::DbConnection& db) {
  auto st = db.prepare_cached("SELECT id FROM sessions WHERE deleted_at IS NULL");
  if (!st) return std::unexpected(st.error());
  std::vector<std::string> out;
  for (;;) {
    auto has = st->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    out.push_back(st->row().text(0));
  }
  return out;
}


Result<std::optional<records::SessionSummary>> get_session_summary(db::DbConnection& db, std::string_view id) {
  return summary_of(db, id, nullptr);
}

Result<std::optional<records::SessionSummary>> get_session_summary(db::DbConnection& db, std::string_view id,
                                                                   RowTimes& times) {
  return summary_of(db, id, &times);
}

Result<std::int64_t> count_sessions(db::DbConnection& db) {
  return db.query_row("SELECT COUNT(*) FROM sessions", [](const db::Row& r) { return r.int64(0); });
}

Result<bool> rename_session(db::DbConnection& db, std::string_view id, std::string_view title) {
  auto checked = validate_session_title(title);
  if (!checked) return std::unexpected(checked.error());
  // Stores the title as the check returned it, not as the caller passed it; zero changed rows
  // means no row had the id.
  auto n = db::sessions_table::set_manual_title(db, id, *checked);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// The session's existence and a running turn are checked before anything is written, so a move
// refused for either reason adds no project row.
Result<MoveOutcome> move_session_project(db::DbConnection& db, std::string_view id, const std::string& project_path) {
  auto before = get_session_summary(db, id);
  if (!before) return std::unexpected(before.error());
  if (!*before) return MoveOutcome{};
  auto running = has_running_turn(db, id);
  if (!running) return std::unexpected(running.error());
  if (*running) return MoveOutcome{MoveOutcome::Kind::running, std::nullopt};
  auto project = db::repositories::upsert_project(db, project_path, false);
  if (!project) return std::unexpected(project.error());
  if (!*project) return fail("project path must not be blank");
  auto n = db::sessions_table::set_project(db, id, **project, base::now_ms());
  if (!n) return std::unexpected(n.error());
  // Read again so the answer carries the new project path and change time; a session gone by now
  // is reported as not_found.
  auto after = get_session_summary(db, id);
  if (!after) return std::unexpected(after.error());
  if (!*after) return MoveOutcome{};
  return MoveOutcome{MoveOutcome::Kind::moved, std::move(*after)};
}

Status remove_session_files_checked(StoreContext& ctx, const std::string& id) {
  auto path = transcripts::session_file_path(ctx.data_dir, id, transcripts::kTranscriptSuffix);
  // Done before the files go, and even for an id that gives no path, so the cached index does not
  // outlive the transcript it describes.
  evict_transcript_index(id);
  // An id that cannot name a file has none to remove.
  if (!path) return {};
  transcripts::remove_session_files(ctx.data_dir, id, ctx.fs);
  scratch::remove_session_scratch(ctx.data_dir, id);
  review::remove_session_snapshots(ctx.data_dir, id);
  // The removals above hand back no result that is used, so the transcript's absence is checked on
  // disk. Scratch files or snapshots left behind do not fail the call.
  if (ctx.fs.stat(*path, false).exists) return fail("failed to remove the transcript of session " + id);
  return {};
}

Status SessionFiles::remove(const std::vector<std::string>& session_ids) {
  Status first;
  for (const auto& id : session_ids) {
    // `first` stays a success until a removal fails and is not overwritten after that: if the
    // second and fourth ids fail, the fourth is still tried but the second's error is returned.
    if (auto ok = remove_session_files_checked(ctx_, id); !ok && first) first = ok;
  }
  return first;
}

Result<bool> delete_session(StoreContext& ctx, const std::string& id) {
  auto exists = ctx.db.query_row("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)",
                                 [](const db::Row& r) { return r.boolean(0); }, id);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) return false;
  // An error here leaves the row in place, so the session is still known and its deletion can be
  // tried again.
  if (auto removed = remove_session_files_checked(ctx, id); !removed) return std::unexpected(removed.error());
  auto n = db::sessions_table::delete_row(ctx.db, id);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

Result<std::optional<std::string>> get_session_mode(db::DbConnection& db, std::string_view id) {
  // The query does not test deleted_at, so deleted rows answer too. A row whose mode is null still
  // gives a value, the one the normaliser returns for null; only a missing row gives none.
  auto mode = db.query_optional("SELECT mode FROM sessions WHERE id = ?1",
                                [](const db::Row& r) { return r.opt_text(0); }, id);
  if (!mode) return std::unexpected(mode.error());
  if (!*mode) return std::optional<std::string>();
  return std::optional<std::string>(normalize_session_mode(**mode));
}

Result<bool> live_session_exists(db::DbConnection& db, std::string_view id) {
  return db.query_row("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1 AND deleted_at IS NULL)",
                      [](const db::Row& r) { return r.boolean(0); }, id);
}

Result<std::optional<std::string>> get_permission_mode(db::DbConnection& db, std::string_view id) {
  return db.query_optional("SELECT permission_mode FROM sessions WHERE id = ?1",
                           [](const db::Row& r) { return r.text(0); }, id);
}

Result<bool> has_running_turn(db::DbConnection& db, std::string_view id) {
  return db.query_row("SELECT EXISTS(SELECT 1 FROM turns WHERE session_id = ?1 AND status = 'running')",
                      [](const db::Row& r) { return r.boolean(0); }, id);
}

}  // namespace host::sessions
