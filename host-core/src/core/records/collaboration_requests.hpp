/*
 * Holds the decoded parameters of the collaboration requests as plain structs, and next to each
 * one a RecordTraits specialization that ties its JSON member names to its C++ members for the
 * codec. A request's JSON object passes through those field tables into the struct, which the
 * operation then reads. No lengths, allowed values or combinations are checked here, so a decoded
 * struct may be wholly empty and its reader must test each member before use.
 */
#pragma once
// The params of the session collaboration requests. Every member is optional here: a member
// of another type counts as absent, and the operations answer their own "<name> required"
// and length failures in the order they check them.
#include <optional>
#include <string>

#include "core/records/codec.hpp"

namespace host::records {

// The sender is source_session_id; session_id stands apart from the new message's own members, so
// the two must not be swapped.
struct CollaborationSendParams {
  std::optional<std::string> session_id;
  std::optional<std::string> kind;
  // The new message: sender, plug-in, text, key, receipt wish (true unless false), sending turn.
  std::optional<std::string> source_session_id;
  std::optional<std::string> plugin_id;
  std::optional<std::string> content;
  std::optional<std::string> idempotency_key;
  // Absent and true both ask for a receipt and only a real false declines it, so value_or(false)
  // would turn an omitted member into a refusal. The string "false" has another type, counts as
  // absent and therefore still asks for one.
  std::optional<bool> notify_on_completion;
  std::optional<std::string> source_turn_id;
  // An absent member and an empty one differ in this comparison: a missing content is not equal to
  // content "".
  friend bool operator==(const CollaborationSendParams&, const CollaborationSendParams&) = default;
};

template <>
struct RecordTraits<CollaborationSendParams> {
  using R = CollaborationSendParams;
  static constexpr std::string_view name = "CollaborationSendParams";
  // Each entry pairs the JSON name with a member pointer. Renaming the C++ member leaves the
  // protocol alone, while changing the string changes what callers must send. A member added to
  // the struct needs an entry here as well.
  static inline const auto fields = std::tuple{
      optional("sessionId", &R::session_id),
      optional("kind", &R::kind),
      optional("sourceSessionId", &R::source_session_id),
      optional("pluginId", &R::plugin_id),
      optional("content", &R::content),
      optional("idempotencyKey", &R::idempotency_key),
      optional("notifyOnCompletion", &R::notify_on_completion),
      optional("sourceTurnId", &R::source_turn_id),
  };
};

// There is no session_id because the worker session's id comes back in the spawn answer. The last
// six members repeat those of the send parameters, so a change to the message part belongs in both
// structs.
struct CollaborationSpawnParams {
  std::optional<std::string> title;
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  // The new message: sender, plug-in, text, key, receipt wish (true unless false), sending turn.
  std::optional<std::string> source_session_id;
  std::optional<std::string> plugin_id;
  std::optional<std::string> content;
  std::optional<std::string> idempotency_key;
  std::optional<bool> notify_on_completion;
  std::optional<std::string> source_turn_id;
  friend bool operator==(const CollaborationSpawnParams&, const CollaborationSpawnParams&) = default;
};

template <>
struct RecordTraits<CollaborationSpawnParams> {
  using R = CollaborationSpawnParams;
  static constexpr std::string_view name = "CollaborationSpawnParams";
  static inline const auto fields = std::tuple{
      optional("title", &R::title),
      optional("providerId", &R::provider_id),
      optional("modelId", &R::model_id),
      optional("sourceSessionId", &R::source_session_id),
      optional("pluginId", &R::plugin_id),
      optional("content", &R::content),
      optional("idempotencyKey", &R::idempotency_key),
      optional("notifyOnCompletion", &R::notify_on_completion),
      optional("sourceTurnId", &R::source_turn_id),
  };
};

// status and pending.
struct CollaborationSessionParams {
  std::optional<std::string> session_id;
  friend bool operator==(const CollaborationSessionParams&, const CollaborationSessionParams&) = default;
};

template <>
struct RecordTraits<CollaborationSessionParams> {
  using R = CollaborationSessionParams;
  static constexpr std::string_view name = "CollaborationSessionParams";
  static inline const auto fields = std::tuple{
      optional("sessionId", &R::session_id),
  };
};

// A result can be asked for by message, by turn or by session. All three ids may be absent, or
// present together, after decoding; this struct sets no precedence among them.
struct CollaborationResultParams {
  std::optional<std::string> session_id;
  std::optional<std::string> message_id;
  std::optional<std::string> turn_id;
  friend bool operator==(const CollaborationResultParams&, const CollaborationResultParams&) = default;
};

template <>
struct RecordTraits<CollaborationResultParams> {
  using R = CollaborationResultParams;
  static constexpr std::string_view name = "CollaborationResultParams";
  static inline const auto fields = std::tuple{
      optional("sessionId", &R::session_id),
      optional("messageId", &R::message_id),
      optional("turnId", &R::turn_id),
  };
};

struct CollaborationMessageParams {
  std::optional<std::string> message_id;
  friend bool operator==(const CollaborationMessageParams&, const CollaborationMessageParams&) = default;
};

template <>
struct RecordTraits<CollaborationMessageParams> {
  using R = CollaborationMessageParams;
  static constexpr std::string_view name = "CollaborationMessageParams";
  static inline const auto fields = std::tuple{
      optional("messageId", &R::message_id),
  };
};

// An absent error stays distinct from an empty one, so the operation can tell "no reason given"
// from a blank reason.
struct CollaborationFailParams {
  std::optional<std::string> message_id;
  std::optional<std::string> error;
  friend bool operator==(const CollaborationFailParams&, const CollaborationFailParams&) = default;
};

template <>
struct RecordTraits<CollaborationFailParams> {
  using R = CollaborationFailParams;
  static constexpr std::string_view name = "CollaborationFailParams";
  static inline const auto fields = std::tuple{
      optional("messageId", &R::message_id),
      optional("error", &R::error),
  };
};

// The four ids are independent after decoding, and nothing here says which of them must come
// together.
struct CollaborationCancelParams {
  std::optional<std::string> session_id;
  std::optional<std::string> message_id;
  std::optional<std::string> plugin_id;
  std::optional<std::string> source_session_id;
  friend bool operator==(const CollaborationCancelParams&, const CollaborationCancelParams&) = default;
};

template <>
struct RecordTraits<CollaborationCancelParams> {
  using R = CollaborationCancelParams;
  static constexpr std::string_view name = "CollaborationCancelParams";
  static inline const auto fields = std::tuple{
      optional("sessionId", &R::session_id),
      optional("messageId", &R::message_id),
      optional("pluginId", &R::plugin_id),
      optional("sourceSessionId", &R::source_session_id),
  };
};

// Settling is keyed by the turn and not by a message id; the answer's callback then refers to the
// message that belongs to this turn.
struct CollaborationSettleParams {
  std::optional<std::string> turn_id;
  friend bool operator==(const CollaborationSettleParams&, const CollaborationSettleParams&) = default;
};

template <>
struct RecordTraits<CollaborationSettleParams> {
  using R = CollaborationSettleParams;
  static constexpr std::string_view name = "CollaborationSettleParams";
  static inline const auto fields = std::tuple{
      optional("turnId", &R::turn_id),
  };
};

}  // namespace host::records
