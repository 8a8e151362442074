/*
 * Turns one stored message between sessions into JSON, choosing direction and peer by which side
 * is viewing.
 */
#include "domain/sessions/exchange_view.hpp"

#include "core/base/utf8.hpp"

namespace host::sessions {

nlohmann::json build_exchange_view(const records::CollaborationMessage& m, const std::string& viewed_session_id,
                                   const std::set<std::string>& live_ids) {
  // Only the target is compared, so a message a session sent to itself reads as incoming.
  const bool incoming = m.target_session_id == viewed_session_id;
  const std::string& peer_id = incoming ? m.source_session_id : m.target_session_id;
  const std::string& peer_title = incoming ? m.source_title : m.target_title;
  // prefix_bytes turns 240 characters into a byte length, so substr does not split a UTF-8
  // character.
  return nlohmann::json{
      {"createdAt", m.created_at},
      {"direction", incoming ? "incoming" : "outgoing"},
      {"kind", m.kind},
      {"messageId", m.id},
      {"peer", {{"available", live_ids.contains(peer_id)}, {"sessionId", peer_id}, {"title", peer_title}}},
      {"preview", m.content.substr(0, base::prefix_bytes(m.content, 240))},
      {"status", m.status},
  };
}

}  // namespace host::sessions
