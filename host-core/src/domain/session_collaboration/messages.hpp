#pragma once
// A new message between two agent sessions: the inbox, hop-chain and permission limits it
// must pass, and the stored row. Runs inside the caller's transaction, under the HostState lock.
#include <cstdint>
#include <optional>
#include <string>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/collaboration.hpp"

namespace host::session_collaboration {

inline constexpr std::int64_t kInboxLimit = 8;
inline constexpr std::int64_t kHopBudget = 8;

// What a send or a spawn request says about the message it creates.
struct MessageDraft {
  std::optional<std::string> source_session_id;
  std::optional<std::string> plugin_id;
  std::optional<std::string> content;
  std::optional<std::string> idempotency_key;
  bool notify_on_completion = true;
  std::optional<std::string> source_turn_id;
};

template <typename Params>
MessageDraft draft_of(const Params& p) {
  return {p.source_session_id, p.plugin_id,  p.content, p.idempotency_key, p.notify_on_completion.value_or(true),
          p.source_turn_id};
}

// Stores a queued message from the draft's sender to `target`; an identical earlier message
// under the same key is answered instead.
Result<records::CollaborationMessage> create_message(db::DbConnection& db, const MessageDraft& draft,
                                                     const std::string& target, const std::string& kind);

// An idempotency key already used for a different message.
std::unexpected<Error> key_conflict();

// The hop budget of a message the source sends now.
Result<std::int64_t> next_remaining_hops(db::DbConnection& db, const std::string& source,
                                         const std::optional<std::string>& source_turn_id);

}  // namespace host::session_collaboration
