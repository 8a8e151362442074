/*
 * Brings the database and the transcript files back into agreement after the host stopped.
 * run_startup_recovery takes the clean-stop mark, which decides how much is checked: without it,
 * sessions lacking a row are rebuilt from their transcripts and missing last messages are indexed;
 * with it, just the sessions in the written log are looked at. Replies left in checkpoints are
 * finished last, because a checkpoint whose session has no row is deleted. A failure in one
 * session is logged and the sweep goes on with the next. mark_clean_stop is the counterpart that
 * sets the mark.
 */
#include "domain/sessions/recovery.hpp"

#include <optional>
#include <unordered_set>

#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"
#include "core/logging/logging.hpp"
#include "core/records/text_cut.hpp"
#include "domain/sessions/branching.hpp"
#include "domain/sessions/message_index.hpp"
#include "domain/sessions/message_views.hpp"
#include "domain/sessions/readers.hpp"
#include "domain/sessions/revisions.hpp"
#include "domain/sessions/rows.hpp"
#include "domain/sessions/transcript_cache.hpp"
#include "domain/sessions/ui_messages.hpp"
#include "stores/db/kv.hpp"
#include "stores/transcripts/inflight.hpp"
#include "stores/transcripts/paths.hpp"
#include "stores/transcripts/transcript.hpp"
#include "stores/transcripts/written_log.hpp"
#include "stores/db/sessions_table.hpp"

namespace host::sessions {
namespace {

constexpr std::string_view kLogTarget = "yorl_vode_host_core::sessions";

bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// White space is written as one space, and not before the next other character arrives, so leading
// and trailing runs vanish: "  a \n b " becomes "a b".
std::string collapse_white_space(std::string_view text) {
  std::string out;
  bool pending = false;
  for (char c : text) {
    if (is_ascii_space(c)) {
      pending = !out.empty();
      continue;
    }
    if (pending) out += ' ';
    pending = false;
    out += c;
  }
  return std::string(base::trim(out));
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::string out;
  records::push_first_chars(out, text, n);
  return out;
}

// Matches the start of the message, so it depends on the wording that the session lookup uses for
// its failure.
bool session_missing(const Error& error) { return error.message.starts_with("session not found"); }

constexpr const char* kMarkNamespace = "host";
constexpr const char* kCleanStopKey = "cleanStop";
constexpr const char* kFolderTimeField = "sessionsFolderMtimeNs";

// Adding, renaming (every rewrite) or removing a transcript moves the folder's time; an
// append to one does not, but appends only happen while the host runs.
std::int64_t sessions_folder_time(StoreContext& ctx) {
  // A missing folder counts as -1, so a folder absent at both stop and start still compares as
  // unchanged.
  const auto info = ctx.fs.stat(transcripts::sessions_dir(ctx.data_dir));
  return info.exists ? info.mtime_ns : -1;
}

}  // namespace

std::string recovered_title(const std::vector<records::MessageRecord>& messages) {
  for (const auto& m : messages) {
    // The first user message decides. If it has no text, the fallback title is used and later user
    // messages are not tried.
    if (m.role != "user") continue;
    auto title = first_chars(collapse_white_space(message_text(m)), kRecoveredTitleChars);
    return title.empty() ? std::string("Recovered session") : title;
  }
  return "Recovered session";
}

Status insert_recovered_session(db::DbConnection& db, const std::string& session_id, const std::string& title,
                                std::int64_t message_count, std::int64_t created_at, std::int64_t updated_at) {
  return db::sessions_table::insert_recovered(db, session_id, title, message_count, created_at, updated_at);
}

// Gives true when a row was created, and false when the lookup finds one or no transcript exists.
// The transcript is rewritten before the database transaction begins, so the ids indexed below are
// those already in the file.
Result<bool> recreate_session_from_transcript(StoreContext& ctx, const std::string& session_id) {
  // Any failure of the lookup counts as a missing row; a second insert would fail anyway.
  if (auto found = session_created_at(ctx.db, session_id); found) return false;
  auto path = transcripts::session_file_path(ctx.data_dir, session_id, transcripts::kTranscriptSuffix);
  if (!path) return std::unexpected(path.error());
  if (!ctx.fs.stat(*path).exists) return false;
  auto loaded = transcripts::load_transcript(ctx.data_dir, session_id, ctx.fs);
  if (!loaded) return std::unexpected(loaded.error());
  // Runs before the count and the positions are taken, so both refer to the list without repeated
  // ids.
  auto messages = dedupe_entries_by_id(std::move(loaded->messages));

  bool changed = false;
  for (auto& m : messages) {
    auto owner = get_message_session_id(ctx.db, m.id);
    if (!owner) return std::unexpected(owner.error());
    // An id held by another session, as in a copied transcript, is replaced by one scoped to this
    // session. An id without an owner, or already owned by this session, stays.
    if (*owner && **owner != session_id) {
      m.id = scoped_message_id(session_id, m.id);
      changed = true;
    }
  }
  const std::int64_t now = base::now_ms();
  // The first and last messages supply the session's times; an empty transcript uses the current
  // time for both.
  const std::int64_t created = messages.empty() ? now : base::parse_rfc3339_ms(messages.front().createdAt);
  const std::int64_t updated = messages.empty() ? now : base::parse_rfc3339_ms(messages.back().createdAt);
  if (changed) {
    const std::string header = messages.empty() ? now_rfc3339() : messages.front().createdAt;
    if (auto st = transcripts::write_transcript(ctx.data_dir, session_id, header, messages, loaded->compactions, ctx.fs);
        !st)
      return std::unexpected(st.error());
    // The cached index describes the file as it was before the rewrite.
    evict_transcript_index(session_id);
  }

  // The session row and its message rows are committed together, so a session is not left with
  // part of its messages.
  auto tx = ctx.db.transaction();
  if (!tx) return std::unexpected(tx.error());
  const auto count = static_cast<std::int64_t>(messages.size());
  if (auto st = insert_recovered_session(ctx.db, session_id, recovered_title(messages), count, created, updated); !st)
    return std::unexpected(st.error());
  // A message's position in the list becomes its sequence number, starting at 0. The rows get no
  // turn.
  for (std::int64_t i = 0; i < count; ++i) {
    const auto& m = messages[static_cast<std::size_t>(i)];
    if (auto st = insert_message(ctx.db, session_id, i, std::nullopt, m, searchable_text(m)); !st)
      return std::unexpected(st.error());
  }
  if (auto st = tx->commit(); !st) return std::unexpected(st.error());
  logging::get(kLogTarget)
      ->info("restored orphaned session row from transcript session_id={} message_count={}", session_id, count);
  return true;
}

namespace {

// The sessions of `transcript_ids` that have no row get one. One read of every row's id in
// place of a look-up per transcript; re-creation looks again.
std::int64_t restore_orphans_among(StoreContext& ctx, const std::vector<std::string>& transcript_ids) {
  std::unordered_set<std::string> with_rows;
  // If this read fails, the set stays empty and each transcript goes through re-creation, which
  // does its own lookup; that is slower but gives the same result.
  if (auto rows = query_all_session_ids(ctx.db); rows) with_rows.insert(rows->begin(), rows->end());
  std::int64_t count = 0;
  for (const auto& id : transcript_ids) {
    if (with_rows.contains(id)) continue;
    auto done = recreate_session_from_transcript(ctx, id);
    if (!done) {
      logging::get(kLogTarget)
          ->warn("orphaned session restore failed session_id={} error={}", id, done.error().chain());
      continue;
    }
    // False means that the session needed nothing, so it is not counted.
    if (*done) ++count;
  }
  return count;
}

RecoveredReplies finish_checkpoints(StoreContext& ctx, bool force, const std::vector<std::string>& session_ids) {
  RecoveredReplies out;
  for (const auto& id : session_ids) {
    auto finished = finish_inflight_reply(ctx, id, force);
    if (!finished) {
      logging::get(kLogTarget)
          ->warn("in-flight reply recovery failed session_id={} error={}", id, finished.error().chain());
      continue;
    }
    // A checkpoint that was dropped or left in place gives an empty optional and does not appear
    // in the result.
    if (*finished) out.emplace_back(id, std::move(**finished));
  }
  return out;
}

}  // namespace

Result<std::int64_t> restore_orphaned_session(StoreContext& ctx) {
  auto ids = transcripts::list_transcript_ids(ctx.data_dir, ctx.fs);
  if (!ids) return std::unexpected(ids.error());
  return restore_orphans_among(ctx, *ids);
}

// Reads the transcript alone, not the database row. A message that is absent, not from the
// assistant or without a status counts as not streaming.
Result<bool> transcript_message_is_streaming(StoreContext& ctx, const std::string& session_id,
                                             std::string_view message_id) {
  auto found = find_transcript_message(ctx, session_id, message_id);
  if (!found) return std::unexpected(found.error());
  if (!*found) return false;
  const auto& record = **found;
  if (record.role != "assistant" || !record.meta || !record.meta->is_object()) return false;
  auto status = record.meta->find("status");
  return status != record.meta->end() && status->is_string() && status->get_ref<const std::string&>() == "streaming";
}

// Turns a saved partial reply into a finished message and returns it. An empty result means that
// there was no checkpoint, that it was dropped as no longer needed, or that it was left for a
// forced call. On an error the checkpoint normally remains, so the work can be tried again.
Result<std::optional<records::UiMessage>> finish_inflight_reply(StoreContext& ctx, const std::string& session_id,
                                                                bool force) {
  using Out = std::optional<records::UiMessage>;
  auto checkpoint = transcripts::load_inflight_checkpoint(ctx.data_dir, session_id, ctx.fs);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  if (!*checkpoint) return Out{};
  auto drop = [&]() -> Result<Out> {
    if (auto st = transcripts::remove_inflight_checkpoint(ctx.data_dir, session_id, ctx.fs); !st)
      return std::unexpected(st.error());
    return Out{};
  };

  auto created_at = session_created_at(ctx.db, session_id);
  if (!created_at) {
    // Only a session that is truly gone loses its checkpoint; a passing failure keeps it.
    if (session_missing(created_at.error())) return drop();
    return std::unexpected(created_at.error());
  }
  records::MessageRecord message = std::move((*checkpoint)->message);
  std::optional<std::string> turn_id = (*checkpoint)->turnId;

  auto row = message_is_indexed(ctx.db, session_id, message.id);
  if (!row) return std::unexpected(row.error());
  auto live = transcript_message_is_streaming(ctx, session_id, message.id);
  if (!live) return std::unexpected(live.error());
  // The transcript does not show the reply as streaming, so the second lookup has its say. The
  // checkpoint is dropped when neither regards the reply as unfinished.
  if (*row && !*live) {
    live = get_message_role_streaming(ctx, session_id, message.id);
    if (!live) return std::unexpected(live.error());
    // Finished by other means already.
    if (!*live) return drop();
  }
  // The transcript alone may have shown the reply as streaming, so the row is set to match before
  // append_message handles it.
  if (*row) {
    auto marked = ctx.db.execute("UPDATE messages SET streaming = 1 WHERE session_id = ?1 AND id = ?2", session_id,
                                 message.id);
    if (!marked) return std::unexpected(marked.error());
  }

  bool completed = false;
  if (turn_id) {
    auto status = ctx.db.query_optional("SELECT status FROM turns WHERE id = ?1",
                                        [](const db::Row& r) { return r.text(0); }, *turn_id);
    if (!status) return std::unexpected(status.error());
    // A turn whose row is gone counts as not completed, so its reply ends as aborted.
    completed = *status && **status == "completed";
  }
  // Without force, the reply of a completed turn is not touched and its checkpoint stays; a forced
  // call would store it as complete.
  if (!force && completed) return Out{};

  // Setting a member by name throws on an array or a string, so anything but an object is replaced
  // first.
  if (!message.meta || !message.meta->is_object()) message.meta = nlohmann::json::object();
  (*message.meta)["status"] = completed ? "complete" : "aborted";

  // A turn of another session (or one that is gone) cannot be referenced by the row.
  std::optional<std::string> own_turn;
  if (turn_id) {
    auto owner = ctx.db.query_optional("SELECT session_id FROM turns WHERE id = ?1",
                                       [](const db::Row& r) { return r.text(0); }, *turn_id);
    if (!owner) return std::unexpected(owner.error());
    if (*owner && **owner == session_id) own_turn = turn_id;
  }
  // A reply already in the index is updated through append_message; one without a row is added as
  // a new message and gets its place in the session there.
  if (*row) {
    if (auto st = append_message(ctx, session_id, build_ui_message(message), own_turn); !st)
      return std::unexpected(st.error());
  } else {
    if (auto st = next_message_seq(ctx, session_id, *created_at, message, searchable_text(message), own_turn); !st)
      return std::unexpected(st.error());
  }
  // Removed only now, so a failed write keeps the reply for a later attempt.
  if (auto st = transcripts::remove_inflight_checkpoint(ctx.data_dir, session_id, ctx.fs); !st)
    return std::unexpected(st.error());
  return Out(build_ui_message(std::move(message)));
}

Result<RecoveredReplies> recover_inflight_reply(StoreContext& ctx, bool force) {
  auto ids = transcripts::list_inflight_checkpoints(ctx.data_dir, ctx.fs);
  if (!ids) return std::unexpected(ids.error());
  return finish_checkpoints(ctx, force, *ids);
}

// Failures are logged for each session and do not end the loop, so the count covers just the
// sessions whose last message was added.
Result<std::int64_t> index_unindexed_tails(StoreContext& ctx, const std::vector<std::string>& session_ids) {
  std::int64_t count = 0;
  auto log = logging::get(kLogTarget);
  for (const auto& id : session_ids) {
    // One request writes one line and then commits its row, so only the last line can lack one.
    auto done = [&]() -> Result<bool> {
      // A session that is deleted or has no row is passed over without a warning.
      auto live = live_session_exists(ctx.db, id);
      if (!live || !*live) return live ? Result<bool>(false) : std::unexpected(live.error());
      auto last = transcripts::read_last_message(ctx.data_dir, id, ctx.fs);
      if (!last) return std::unexpected(last.error());
      if (!*last) return false;
      auto holder = get_message_session_id(ctx.db, (*last)->id);
      if (!holder) return std::unexpected(holder.error());
      if (*holder) return false;  // indexed here, or a copy whose scoped id the append path keeps
      // The turn is not known from the transcript line, so the row is stored without one.
      if (auto st = index_new_message(ctx, id, **last, searchable_text(**last), std::nullopt); !st)
        return std::unexpected(st.error());
      return true;
    }();
    if (!done) {
      log->warn("unindexed message check failed session_id={} error={}", id, done.error().chain());
    } else if (*done) {
      ++count;
    }
  }
  return count;
}

namespace {

// `written`: the sessions the last run wrote to, when its log says; else every transcript's.
void sweep_transcripts(StoreContext& ctx, const std::vector<std::string>& transcript_ids,
                       const std::optional<std::vector<std::string>>& written) {
  auto log = logging::get(kLogTarget);
  // Rebuilding an orphan indexes all its messages, so the check of last messages below finds
  // nothing left to add for it.
  if (const auto restored = restore_orphans_among(ctx, transcript_ids); restored > 0)
    log->info("restored orphaned session rows from transcripts count={}", restored);
  // An empty optional means that the log cannot say what was written, which is different from an
  // empty list: the first checks every transcript, the second none.
  if (auto indexed = index_unindexed_tails(ctx, written ? *written : transcript_ids); !indexed)
    log->warn("unindexed message sweep failed error={}", indexed.error().chain());
  else if (*indexed > 0)
    log->info("indexed transcript messages the index lacked count={}", *indexed);
}

}  // namespace

// The folder time must be read after the last rewrite of a transcript, since a later one would
// make the mark fail its comparison. If the mark cannot be stored, the written log is not ended.
Status mark_clean_stop(StoreContext& ctx) {
  if (auto st = db::repositories::kv_put(ctx.db, kMarkNamespace, kCleanStopKey,
                                         nlohmann::json{{kFolderTimeField, sessions_folder_time(ctx)}});
      !st)
    return st;
  return transcripts::end_written_log(ctx.data_dir, ctx.fs);
}

// The mark works once: it is deleted whether or not its time matches. The answer is true when the
// stored folder time equals the present one, so a file added or removed while the host was down
// leads to the full sweep. A failure to read or delete the mark also counts as no clean stop.
bool take_clean_stop_mark(StoreContext& ctx) {
  auto mark = db::repositories::kv_get(ctx.db, kMarkNamespace, kCleanStopKey);
  if (!mark || !*mark) return false;
  // Gone before anything else runs, so a crash from here on finds no mark.
  if (auto st = db::repositories::kv_delete(ctx.db, kMarkNamespace, kCleanStopKey); !st) return false;
  const nlohmann::json& value = **mark;
  if (!value.is_object()) return false;
  auto time = value.find(kFolderTimeField);
  return time != value.end() && time->is_number_integer() && time->get<std::int64_t>() == sessions_folder_time(ctx);
}

void run_startup_recovery(StoreContext& ctx) {
  auto log = logging::get(kLogTarget);
  // Comes before the sweeps because re-creating a session can rewrite a transcript, which changes
  // the folder time being compared.
  const bool clean = take_clean_stop_mark(ctx);
  // Must be read before start_written_log below begins the log of this run.
  auto written = transcripts::read_written_log(ctx.data_dir, ctx.fs);
  if (!written) log->warn("written sessions log unreadable error={}", written.error().chain());
  // One listing of the sessions folder serves both sweeps; after a clean stop only the
  // checkpoints are wanted from it.
  const auto list_folder = [&]() -> Result<transcripts::SessionFolderIds> {
    // The full sweep needs the transcript ids as well; the other branch returns an empty
    // transcript list.
    if (!clean) return transcripts::list_session_folder_ids(ctx.data_dir, ctx.fs);
    auto checkpoints = transcripts::list_inflight_checkpoints(ctx.data_dir, ctx.fs);
    if (!checkpoints) return std::unexpected(checkpoints.error());
    return transcripts::SessionFolderIds{{}, std::move(*checkpoints)};
  };
  auto folder = list_folder();
  if (!folder) {
    log->warn("session folder sweep failed error={}", folder.error().chain());
  } else if (!clean) {
    // An unreadable log is treated like one that cannot say what was written, so every transcript
    // is checked.
    sweep_transcripts(ctx, folder->transcripts, written ? *written : std::nullopt);
  } else if (written && *written && !(*written)->empty()) {
    // Written after the mark was set: those sessions are checked all the same.
    if (auto indexed = index_unindexed_tails(ctx, **written); !indexed)
      log->warn("unindexed message sweep failed error={}", indexed.error().chain());
  }
  // Only now: a crash during the sweeps finds the last run's log again.
  if (auto st = transcripts::start_written_log(ctx.data_dir, ctx.fs); !st)
    log->warn("written sessions log not started error={}", st.error().chain());
  // Without a listing there are no checkpoint ids to work on, but the new log has been started all
  // the same.
  if (!folder) return;
  // Must follow the orphan sweep: finish_inflight_reply deletes the checkpoint of a session
  // without a row, so a reply whose session could still be rebuilt would be lost. Force is off, so
  // checkpoints of completed turns stay.
  if (auto replies = finish_checkpoints(ctx, false, folder->checkpoints); !replies.empty())
    log->info("recovered in-flight replies count={}", replies.size());
}

}  // namespace host::sessions
