/*
 * Ties a message's sessionMessage member to the delivery row of its turn, at two points. When a
 * single message is stored, verify_delivery_provenance looks up the turn's delivery and sets,
 * clears or refuses the member. When a whole transcript is replaced, guard_transcript_rewrite
 * compares the new list with the stored one, so it has to run before the stored transcript is
 * overwritten. Both return their refusals as errors and write nothing themselves.
 */
#include "domain/sessions/provenance.hpp"

#include <map>

#include "domain/sessions/ui_messages.hpp"
#include "stores/transcripts/transcript.hpp"

namespace host::sessions {
namespace {

struct Delivery {
  std::string id;
  std::string source_session_id;
  std::string source_title;
  std::string target_session_id;
  std::string kind;
  std::string content;
  std::optional<std::string> reply_to;
};

// The content is left out: it serves for the comparison with the incoming message.
nlohmann::json provenance_of(const Delivery& d) {
  return records::encode(
      records::MessageProvenance{d.id, d.source_session_id, d.source_title, d.target_session_id, d.kind, d.reply_to});
}

}  // namespace

Result<records::UiMessage> verify_delivery_provenance(db::DbConnection& db, const std::string& session_id,
                                                      records::UiMessage message,
                                                      const std::optional<std::string>& turn_id) {
  std::optional<Delivery> delivery;
  if (turn_id) {
    auto row = db.query_optional(
        "SELECT id, source_session_id, source_title, target_session_id, kind, content, reply_to_message_id "
        "FROM session_collaboration_messages WHERE turn_id=?1",
        [](const db::Row& r) {
          return Delivery{r.text(0), r.text(1), r.text(2), r.text(3), r.text(4), r.text(5), r.opt_text(6)};
        },
        *turn_id);
    // A failed query ends here; a turn without a delivery is no failure and leaves the optional
    // empty.
    if (!row) return std::unexpected(row.error());
    delivery = std::move(*row);
  }
  const bool top_level_user = message.role == "user" && !message.parentToolCallId;
  if (top_level_user && delivery) {
    // A steering input must belong to the target session, but its content is not compared with the
    // delivery, so it must not carry that delivery's provenance.
    if (message.steering.value_or(false)) {
      if (delivery->target_session_id != session_id)
        return fail("PERMISSION_DENIED: steering input does not target its delivery session");
      message.sessionMessage.reset();
      return message;
    }
    const bool no_attachments = !message.attachments || message.attachments->empty();
    if (delivery->target_session_id != session_id || message.content != delivery->content || !no_attachments)
      return fail("PERMISSION_DENIED: transcript input does not match its session delivery");
    // Overwrites whatever the caller put there, so the stored value comes from the row.
    message.sessionMessage = provenance_of(*delivery);
    return message;
  }
  // Reached without a delivery, or for a message that is not a top-level user message, such as an
  // assistant reply in a delivered turn. Such a message passes unchanged if it claims no
  // provenance.
  if (message.sessionMessage) return fail("PERMISSION_DENIED: session message provenance requires its owning turn");
  return message;
}

Status guard_transcript_rewrite(StoreContext& ctx, const std::string& session_id,
                                const std::vector<records::UiMessage>& messages) {
  auto stored = transcripts::load_messages(ctx.data_dir, session_id, ctx.fs);
  if (!stored) return std::unexpected(stored.error());
  std::map<std::string, records::UiMessage> delivered;
  for (auto& record : *stored) {
    if (!record.meta || !record.meta->is_object() || !record.meta->contains("sessionMessage")) continue;
    // Copied first, because the record is moved from in the next statement.
    std::string id = record.id;
    delivered.insert_or_assign(std::move(id), build_ui_message(std::move(record)));
  }
  for (const auto& m : messages) {
    if (auto it = delivered.find(m.id); it != delivered.end()) {
      const auto& was = it->second;
      if (m.role != was.role || m.content != was.content || m.sessionMessage != was.sessionMessage)
        return fail("PERMISSION_DENIED: session message provenance is immutable");
    } else if (m.sessionMessage) {
      return fail("PERMISSION_DENIED: cannot forge a session message during transcript rewrite");
    }
  }
  return {};
}

}  // namespace host::sessions
