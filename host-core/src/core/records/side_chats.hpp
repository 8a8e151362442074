/*
 * Pairs a plain struct of side-chat state with a table that binds a JSON key to a member pointer
 * for the shared codec. Encoding and decoding both go through that table, so the struct holds no
 * conversion code of its own. The state names and the times are stored side by side, and nothing
 * here checks that they agree; code that fills the record has to keep them consistent.
 */
#pragma once
// A side chat as the shell gets it: the session bound to an owner at one of its messages.
#include <cstdint>
#include <optional>
#include <string>

#include "core/records/codec.hpp"

namespace host::records {

struct SideChatRecord {
  std::string side_chat_id;
  std::string owner_session_id;
  std::int64_t label_ordinal = 0;
  std::string title;
  std::string anchor_message_id;
  std::string lifecycle_state;
  std::string cleanup_state;
  // Empty is a distinct state from an empty string, and the defaulted comparison treats the two as
  // unequal.
  std::optional<std::string> cleanup_failure_code;
  bool has_started = false;
  std::int64_t last_activity_at = 0;
  std::optional<std::int64_t> expires_at;
  std::optional<std::int64_t> expired_at;
  std::optional<std::int64_t> closed_at;
  std::optional<std::string> close_reason;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  friend bool operator==(const SideChatRecord&, const SideChatRecord&) = default;
};

template <>
struct RecordTraits<SideChatRecord> {
  using R = SideChatRecord;
  static constexpr std::string_view name = "SideChatRecord";
  // The keys are camelCase while the members are snake_case, so renaming a member leaves the JSON
  // unchanged, but editing a key changes what the shell reads. A nullable entry keeps its key and
  // carries null when the member is empty.
  static inline const auto fields = std::tuple{
      required("sideChatId", &R::side_chat_id),
      required("ownerSessionId", &R::owner_session_id),
      required("labelOrdinal", &R::label_ordinal),
      required("title", &R::title),
      required("anchorMessageId", &R::anchor_message_id),
      required("lifecycleState", &R::lifecycle_state),
      required("cleanupState", &R::cleanup_state),
      nullable("cleanupFailureCode", &R::cleanup_failure_code),
      required("hasStarted", &R::has_started),
      required("lastActivityAt", &R::last_activity_at),
      nullable("expiresAt", &R::expires_at),
      nullable("expiredAt", &R::expired_at),
      nullable("closedAt", &R::closed_at),
      nullable("closeReason", &R::close_reason),
      required("createdAt", &R::created_at),
      required("updatedAt", &R::updated_at),
  };
};

}  // namespace host::records
