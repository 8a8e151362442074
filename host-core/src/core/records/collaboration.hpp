#pragma once
// A message between two agent sessions as the shell sees it. The hop budget and the
// idempotency key stay in the host.
#include <cstdint>
#include <optional>
#include <string>

#include "core/records/codec.hpp"

namespace host::records {

struct CollaborationMessage {
  std::string id;
  std::string plugin_id;
  std::string source_session_id;
  std::string source_title;
  std::string target_session_id;
  std::string target_title;
  std::string kind;     // "task", "message" or "completion"
  std::string content;
  std::string status;   // "queued", "running", "completed", "failed", "cancelled", "interrupted"
  bool notify_on_completion = false;
  std::optional<std::string> turn_id;
  std::optional<std::string> reply_to_message_id;
  std::optional<std::string> result;
  std::optional<std::string> error;
  std::string created_at;  // RFC 3339 text
  std::string updated_at;
  std::string permission_ceiling;
  std::int64_t remaining_hops = 0;  // never part of the JSON form
  friend bool operator==(const CollaborationMessage&, const CollaborationMessage&) = default;
};

template <>
struct RecordTraits<CollaborationMessage> {
  using R = CollaborationMessage;
  static constexpr std::string_view name = "CollaborationMessage";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("pluginId", &R::plugin_id),
      required("sourceSessionId", &R::source_session_id),
      required("sourceTitle", &R::source_title),
      required("targetSessionId", &R::target_session_id),
      required("targetTitle", &R::target_title),
      required("kind", &R::kind),
      required("content", &R::content),
      required("status", &R::status),
      required("notifyOnCompletion", &R::notify_on_completion),
      optional("turnId", &R::turn_id),
      optional("replyToMessageId", &R::reply_to_message_id),
      optional("result", &R::result),
      optional("error", &R::error),
      required("createdAt", &R::created_at),
      required("updatedAt", &R::updated_at),
      required("permissionCeiling", &R::permission_ceiling),
  };
};

}  // namespace host::records
