/*
 * Starts, ends and aborts turns in the turns table and keeps a second running turn out of a
 * session. begin_turn wraps insert_running_turn in its own transaction, while a caller that
 * already has one open uses insert_running_turn directly. finish_turn merges the usage, writes the
 * end status, notification, state revision and change set in one transaction, and touches the
 * in-flight checkpoint after the commit. The status 'running' is the shared switch: a new turn is
 * refused while a row of the session has it, and the ending UPDATE matches only a row that still
 * has it.
 */
#include "domain/sessions/turns.hpp"

#include <limits>

#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "stores/change_sets/change_sets.hpp"
#include "core/logging/logging.hpp"
#include "stores/notifications/notifications.hpp"
#include "core/records/json_reader.hpp"
#include "core/records/json_writer.hpp"
#include "domain/sessions/recovery.hpp"
#include "domain/sessions/ui_messages.hpp"
#include "domain/sessions/usage.hpp"
#include "stores/transcripts/inflight.hpp"
#include "stores/turn_states/turn_states.hpp"

namespace host::sessions {
namespace {

// Lets insert_running_turn tell a missing session from a busy one, since its INSERT reports zero
// rows for both.
Result<bool> session_row_exists(db::DbConnection& db, const std::string& id) {
  return db.query_row("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?1)",
                      [](const db::Row& r) { return r.boolean(0); }, id);
}

// A whole number that fits a signed 64-bit value; anything else keeps the column.
std::optional<std::int64_t> whole_total(const std::optional<nlohmann::json>& usage, const char* name) {
  if (!usage || !usage->is_object()) return std::nullopt;
  auto it = usage->find(name);
  if (it == usage->end()) return std::nullopt;
  // The unsigned case comes first because is_number_integer is also true for unsigned values, and
  // reading 9223372036854775808 as signed would give a negative total. That value yields nothing
  // here, as do 12.5 and "12", and COALESCE in the caller's UPDATE then leaves the column as it
  // was.
  if (it->is_number_unsigned()) {
    auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

// Removes a checkpoint whose reply is already stored for good; one still streaming stays.
Status drop_stale_checkpoint(StoreContext& ctx, const std::string& session_id) {
  // Having no checkpoint counts as success. The removal is reached only when the reply is indexed
  // and no longer streaming; if a lookup fails, its error is returned and the checkpoint stays.
  auto checkpoint = transcripts::load_inflight_checkpoint(ctx.data_dir, session_id, ctx.fs);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  if (!*checkpoint) return {};
  const std::string& message_id = (*checkpoint)->message.id;
  auto indexed = message_is_indexed(ctx.db, session_id, message_id);
  if (!indexed) return std::unexpected(indexed.error());
  if (!*indexed) return {};
  auto streaming = get_message_role_streaming(ctx, session_id, message_id);
  if (!streaming) return std::unexpected(streaming.error());
  if (*streaming) return {};
  return transcripts::remove_inflight_checkpoint(ctx.data_dir, session_id, ctx.fs);
}

}  // namespace

Result<std::string> insert_running_turn(db::DbConnection& db, const std::string& session_id,
                                        const std::optional<std::string>& provider_id,
                                        const std::optional<std::string>& model_id) {
  const std::string turn_id = base::new_random_uuid();
  // The session check and the busy check sit in the same statement as the insert, so no other
  // writer can slip in between test and write. Zero inserted rows is therefore an ordinary
  // refusal, not a database error.
  auto inserted = db.execute(
      "INSERT INTO turns (id, session_id, provider_id, model_id, started_at) SELECT ?1, ?2, ?3, ?4, ?5 "
      "WHERE EXISTS (SELECT 1 FROM sessions WHERE id = ?2) "
      "AND NOT EXISTS (SELECT 1 FROM turns WHERE session_id = ?2 AND status = 'running')",
      turn_id, session_id, provider_id, model_id, base::now_ms());
  if (!inserted) {
    // The match relies on the column and index names in the error text: renaming them without
    // changing these two strings would let the raw database error through instead of AGENT_BUSY.
    const std::string& text = inserted.error().message;
    // The unique index is the last line of defence against a second running turn.
    if (text.find("turns.session_id") != std::string::npos ||
        text.find("idx_turns_one_running_session") != std::string::npos)
      return fail(ErrorCode::agent_busy, "AGENT_BUSY");
    return std::unexpected(inserted.error());
  }
  if (*inserted == 0) {
    auto exists = session_row_exists(db, session_id);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return fail(ErrorCode::agent_busy, "AGENT_BUSY");
    return fail("session not found: " + session_id);
  }
  // The first state revision shares the transaction with the new row. If it fails, begin_turn
  // returns without committing and the row disappears too.
  if (auto st = turn_states::append_turn_state(db, turn_id, "running", std::nullopt); !st)
    return std::unexpected(st.error());
  return turn_id;
}

Result<std::string> begin_turn(db::DbConnection& db, const std::string& session_id,
                               const std::optional<std::string>& provider_id,
                               const std::optional<std::string>& model_id) {
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  auto turn_id = insert_running_turn(db, session_id, provider_id, model_id);
  if (!turn_id) return turn_id;  // the guard rolls back
  if (auto ok = tx->commit(); !ok) return std::unexpected(ok.error());
  return turn_id;
}

// "running", an empty string or "Aborted" with a capital all become "completed", so finish_turn
// cannot write a status that leaves the turn running.
std::string normalize_turn_status(std::string_view status) {
  if (status == "error" || status == "aborted") return std::string(status);
  return "completed";
}

Result<TurnEndResult> finish_turn(StoreContext& ctx, const FinishTurnInput& input) {
  auto& db = ctx.db;
  const std::string status = normalize_turn_status(input.status);

  // There are two levels of optional: the outer one is empty when no turn has this id, the inner
  // one when usage_json is NULL. Both leave `stored` empty.
  auto stored_text = db.query_optional("SELECT usage_json FROM turns WHERE id = ?1",
                                       [](const db::Row& r) { return r.opt_text(0); }, input.turn_id);
  if (!stored_text) return std::unexpected(stored_text.error());
  std::optional<nlohmann::json> stored;
  if (*stored_text && **stored_text) {
    auto parsed = records::parse_json(***stored_text);
    // A damaged document must not keep the turn running for ever: it counts as no usage.
    if (parsed)
      stored = std::move(*parsed);
    else
      logging::get(logging::kHostTarget)
          ->warn("ignoring unreadable usage of turn turn_id={} error={}", input.turn_id, parsed.error());
  }
  std::optional<nlohmann::json> usage = stored;
  // The new report is merged into what the turn already holds. A null merge result falls back to
  // the stored usage, so earlier figures survive.
  if (input.usage) {
    usage = usage::merge_operation_usage(stored, *input.usage);
    if (usage->is_null()) usage = stored;
  }
  const auto input_tokens = whole_total(usage, "inputTokens");
  const auto output_tokens = whole_total(usage, "outputTokens");
  const std::optional<std::string> usage_text =
      usage ? std::optional<std::string>(records::to_json_text(*usage)) : std::nullopt;

  // The session id is needed for the checkpoint step after the commit. An unknown turn is not an
  // error: the updates match no row and the result comes back with ok false.
  auto session_id = db.query_optional("SELECT session_id FROM turns WHERE id = ?1",
                                      [](const db::Row& r) { return r.text(0); }, input.turn_id);
  if (!session_id) return std::unexpected(session_id.error());

  TurnEndResult result;
  auto tx = db.transaction();
  if (!tx) return std::unexpected(tx.error());
  // The condition on 'running' lets a turn end once. A second call changes zero rows, so status,
  // error_code and ended_at keep their first values and no second notification or state revision
  // is written.
  auto changed = db.execute(
      "UPDATE turns SET status = ?1, error_code = ?2, ended_at = ?3, input_tokens = COALESCE(?4, input_tokens), "
      "output_tokens = COALESCE(?5, output_tokens), usage_json = COALESCE(?6, usage_json) "
      "WHERE id = ?7 AND status = 'running'",
      status, input.error_code, base::now_ms(), input_tokens, output_tokens, usage_text, input.turn_id);
  if (!changed) return std::unexpected(changed.error());
  if (*changed > 0) {
    result.ok = true;
    // A failure in these steps returns before the commit, so the status change is undone with them
    // and the turn is still running.
    if (input.create_notification) {
      auto created = notifications::notify_turn_finished(db, input.turn_id, status, input.error_code);
      if (!created) return std::unexpected(created.error());
      if (*created) result.notification = notifications::serialize_notification(**created);
    }
    if (auto st = turn_states::append_turn_state(db, input.turn_id, status, input.error_code); !st)
      return std::unexpected(st.error());
    if (auto st = change_sets::finalize_change_set(db, input.turn_id); !st) return std::unexpected(st.error());
  } else if (usage && usage->is_object() && usage->contains("operations")) {
    // Late per-operation reports keep accumulating on an ended turn; totals it lacks stay.
    auto n = db.execute(
        "UPDATE turns SET input_tokens = COALESCE(?1, input_tokens), output_tokens = COALESCE(?2, output_tokens), "
        "usage_json = ?3 WHERE id = ?4",
        input_tokens, output_tokens, *usage_text, input.turn_id);
    if (!n) return std::unexpected(n.error());
  }
  if (auto ok = tx->commit(); !ok) return std::unexpected(ok.error());

  if (!*session_id) return result;
  const std::string& sid = **session_id;
  // The turn's end is already committed here, so an error from this step does not undo it.
  // Recovery and cleanup exclude each other, and an aborted turn without recovery keeps its
  // checkpoint.
  if (input.recover_inflight) {
    auto recovered = finish_inflight_reply(ctx, sid, true);
    if (!recovered) return std::unexpected(recovered.error());
    result.recovered = std::move(*recovered);
  } else if (status != "aborted") {
    if (auto st = drop_stale_checkpoint(ctx, sid); !st) return std::unexpected(st.error());
  }
  return result;
}

// The UPDATE does not look at which process began a turn, so it has to run before a new one starts
// or it would end that one as well. Unlike finish_turn it writes no state revision and no
// notification.
Status abort_running_turns(db::DbConnection& db, std::int64_t now) {
  return db::status_of(db.execute("UPDATE turns SET status = 'aborted', error_code = COALESCE(error_code, "
                                  "'TURN_ABORTED'), ended_at = ?1 WHERE status = 'running'",
                                  now));
}

}  // namespace host::sessions
