/*
 * Creates a message from one session to another after checking the draft, the key, both sessions'
 * modes, the permission and the target's inbox. create_message looks up the idempotency key before
 * the limits, so a repeated request gets its stored message even if the inbox has since filled.
 * next_remaining_hops then sets how much further the chain may go. The insert is the last step, so
 * a refused message writes nothing.
 */
#include "domain/session_collaboration/messages.hpp"

#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "domain/session_collaboration/repository.hpp"
#include "domain/session_collaboration/rules.hpp"
#include "domain/sessions/rows.hpp"

namespace host::session_collaboration {
namespace {

using records::CollaborationMessage;

Status require_agent_mode(db::DbConnection& db, const std::string& session_id) {
  auto mode = sessions::get_session_mode(db, session_id);
  if (!mode) return std::unexpected(mode.error());
  // A session for which no mode is found is refused like one in another mode.
  if (!*mode || **mode != "agent")
    return std::unexpected(Error::permission_denied("PERMISSION_DENIED: session communication requires Agent mode"));
  return {};
}

}  // namespace

std::unexpected<Error> key_conflict() {
  return std::unexpected(Error::idempotency_conflict("IDEMPOTENCY_CONFLICT: key was already used for another message"));
}

// A source with no delivering hops starts with the full budget of 8. Otherwise the new message
// gets one less: 2 gives 1, and 1 is refused, so a chain that starts at 8 ends after eight
// messages.
Result<std::int64_t> next_remaining_hops(db::DbConnection& db, const std::string& source,
                                         const std::optional<std::string>& source_turn_id) {
  if (source_turn_id) {
    auto active = repository::is_turn_active(db, *source_turn_id, source);
    if (!active) return std::unexpected(active.error());
    if (!*active) return std::unexpected(Error::permission_denied("PERMISSION_DENIED: sending turn is no longer active"));
  }
  auto hops = repository::delivering_hops(db, source, source_turn_id);
  if (!hops) return std::unexpected(hops.error());
  if (!*hops) return kHopBudget;
  if (**hops <= 1)
    return std::unexpected(
        Error::limit_exceeded("LIMIT_EXCEEDED: autonomous communication limit reached; await user input"));
  return **hops - 1;
}

Result<CollaborationMessage> create_message(db::DbConnection& db, const MessageDraft& draft, const std::string& target,
                                            const std::string& kind) {
  // From here on the values returned by required_text are used in place of the draft's optional
  // fields.
  auto source = required_text(draft.source_session_id, "sourceSessionId", kIdLimit);
  if (!source) return std::unexpected(source.error());
  auto plugin = required_text(draft.plugin_id, "pluginId", kIdLimit);
  if (!plugin) return std::unexpected(plugin.error());
  auto content = required_text(draft.content, "content", kContentLimit);
  if (!content) return std::unexpected(content.error());
  auto key = required_text(draft.idempotency_key, "idempotencyKey", kIdLimit);
  if (!key) return std::unexpected(key.error());
  const bool notify = draft.notify_on_completion;

  // The key is looked up together with plugin and source, so two sessions can use the same key
  // without a clash.
  auto earlier = repository::find_by_idempotency_key(db, *plugin, *source, *key);
  if (!earlier) return std::unexpected(earlier.error());
  if (*earlier) {
    const auto& e = **earlier;
    // A repeat must match in target, content, kind and notification. The source turn is not
    // compared, so the same request from a later turn still gets the earlier message, with its
    // present status.
    if (e.target_session_id != target || e.content != *content || e.kind != kind || e.notify_on_completion != notify)
      return key_conflict();
    return e;
  }
  if (target == *source)
    return std::unexpected(Error::invalid_argument("INVALID_ARGUMENT: cannot send a session message to itself"));
  if (auto st = require_agent_mode(db, *source); !st) return std::unexpected(st.error());
  if (auto st = require_agent_mode(db, target); !st) return std::unexpected(st.error());
  // The sender's effective permission mode is checked against the target and also stored with the
  // message as its ceiling.
  auto ceiling = effective_permission_mode(db, *source);
  if (!ceiling) return std::unexpected(ceiling.error());
  if (auto st = check_communication_permission(db, target, *ceiling); !st) return std::unexpected(st.error());
  auto queued = repository::queued_inbox_size(db, target);
  if (!queued) return std::unexpected(queued.error());
  // Seven queued messages still let this one in as the eighth; with eight already queued it is
  // refused.
  if (*queued > kInboxLimit - 1) return std::unexpected(Error::agent_busy("AGENT_BUSY: target session inbox is full"));

  const std::int64_t now = base::now_ms();
  CollaborationMessage m;
  m.id = base::new_random_uuid();
  auto source_title = repository::session_title(db, *source);
  if (!source_title) return std::unexpected(source_title.error());
  auto target_title = repository::session_title(db, target);
  if (!target_title) return std::unexpected(target_title.error());
  auto hops = next_remaining_hops(db, *source, draft.source_turn_id);
  if (!hops) return std::unexpected(hops.error());
  m.plugin_id = *plugin;
  m.source_session_id = *source;
  m.source_title = std::move(*source_title);
  m.target_session_id = target;
  m.target_title = std::move(*target_title);
  m.kind = kind;
  m.content = std::move(*content);
  m.status = "queued";
  m.notify_on_completion = notify;
  m.permission_ceiling = *ceiling;
  m.remaining_hops = *hops;
  // One reading of the clock serves both text times and the insert, so they cannot differ.
  m.created_at = m.updated_at = base::format_rfc3339_ms(now);
  if (auto st = repository::insert_message(db, m, *key, now); !st) return std::unexpected(st.error());
  return m;
}

}  // namespace host::session_collaboration
