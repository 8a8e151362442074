/*
 * Keeps a partly streamed assistant reply on disk as its session's checkpoint and reads it back as
 * a message. Saving turns the message into the transcript's record form, and loading turns that
 * record back, so both directions share the conversions used for stored messages. The database
 * decides whether a checkpoint still counts: saving asks whether the message is already final,
 * loading whether its turn is still running.
 */
#include "domain/sessions/inflight_replies.hpp"

#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"
#include "domain/sessions/ui_messages.hpp"
#include "stores/transcripts/inflight.hpp"

namespace host::sessions {

Result<bool> save_inflight_message(StoreContext& ctx, const std::string& session_id,
                                   const std::optional<std::string>& turn_id, const records::UiMessage& reply) {
  // A checkpoint of a session that does not exist would be written only to be dropped.
  if (auto created = session_created_at(ctx.db, session_id); !created) return std::unexpected(created.error());
  if (reply.role != "assistant") return fail("in-flight checkpoint must be an assistant message");
  // A reply with blank content but some thinking is still saved. When both are blank, an earlier
  // checkpoint stays as it was.
  if (base::trim(reply.content).empty() && (!reply.thinking || base::trim(*reply.thinking).empty()))
    return false;
  auto indexed = message_is_indexed(ctx.db, session_id, reply.id);
  if (!indexed) return std::unexpected(indexed.error());
  // Being indexed is not enough to skip the save: an indexed message that is still streaming goes
  // on being checkpointed.
  if (*indexed) {
    auto streaming = get_message_role_streaming(ctx, session_id, reply.id);
    if (!streaming) return std::unexpected(streaming.error());
    if (!*streaming) {
      // Stored for good already: a checkpoint would only bring back a stale copy.
      if (auto st = transcripts::remove_inflight_checkpoint(ctx.data_dir, session_id, ctx.fs); !st)
        return std::unexpected(st.error());
      return false;
    }
  }
  auto [record, text] = ui_message_to_record(reply);
  (void)text;
  // The saved time is that of this call, not the creation time of the reply.
  records::InflightRecord checkpoint{1, session_id, turn_id, base::format_rfc3339_ms(base::now_ms()), std::move(record)};
  if (auto st = transcripts::save_inflight_checkpoint(ctx.data_dir, session_id, checkpoint, ctx.fs); !st)
    return std::unexpected(st.error());
  return true;
}

Result<std::optional<InflightMessage>> get_inflight_message(StoreContext& ctx, const std::string& session_id) {
  using Out = std::optional<InflightMessage>;
  auto checkpoint = transcripts::load_inflight_checkpoint(ctx.data_dir, session_id, ctx.fs);
  if (!checkpoint) return std::unexpected(checkpoint.error());
  if (!*checkpoint) return Out{};
  auto& record = **checkpoint;
  // A checkpoint without a turn id skips this test and is returned. EXISTS gives a row even for an
  // unknown turn id, which therefore reads as not running rather than as an error.
  if (record.turnId) {
    auto running = ctx.db.query_row("SELECT EXISTS(SELECT 1 FROM turns WHERE id = ?1 AND status = 'running')",
                                    [](const db::Row& r) { return r.boolean(0); }, *record.turnId);
    if (!running) return std::unexpected(running.error());
    // An ended turn's checkpoint stays on disk for the recovery to finish.
    if (!*running) return Out{};
  }
  return Out(InflightMessage{record.turnId, record.savedAt, build_ui_message(std::move(record.message))});
}

nlohmann::json serialize_inflight_reply(const InflightMessage& reply) { return records::encode(reply); }

}  // namespace host::sessions
