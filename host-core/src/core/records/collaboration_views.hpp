/*
 * Defines what the collaboration requests answer with, built in layers: small session references
 * go into peer entries, tasks and status views, and whole CollaborationMessage records go into the
 * thin answer wrappers. The structs hold values and own everything they contain, so an answer
 * stays valid after its sources change. The RecordTraits specializations further down give the
 * JSON form, and the kind of each field entry decides how a missing value looks: left out for
 * optional members, null for nullable ones.
 */
#pragma once
// The answers of the session collaboration requests, and the views of peer sessions they carry:
// a peer list entry and one session's status, with the session references and the current task.
// modelKey ("provider/model"), providerName and modelName appear only when known.
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/collaboration.hpp"

namespace host::records {

// available starts as false, so a reference that nobody filled in does not claim a reachable
// session. The id and title are required in the JSON whatever available says.
struct PeerSessionRef {
  bool available = false;
  std::string session_id;
  std::string title;
  friend bool operator==(const PeerSessionRef&, const PeerSessionRef&) = default;
};

struct PeerSession {
  std::string session_id;
  std::string title;
  std::string updated_at;  // RFC 3339 text
  std::string status;
  // The three model members are separate optionals, so one may be known while another is not; a
  // reader should test each of them.
  std::optional<std::string> model_key;
  std::optional<std::string> provider_name;
  std::optional<std::string> model_name;
  // No known creator is expressed by an empty optional and not by a reference with an empty
  // session_id, so test the optional before reading the id.
  std::optional<PeerSessionRef> created_by_session;
  // An empty list and an unknown list cannot be told apart here, and neither shows up in the JSON.
  std::vector<PeerSessionRef> created_sessions;
  friend bool operator==(const PeerSession&, const PeerSession&) = default;
};

struct PeerSessionList {
  std::vector<PeerSession> sessions;
  friend bool operator==(const PeerSessionList&, const PeerSessionList&) = default;
};

// A reduced view of a task message: the sender is a full session reference in place of a bare id
// and title, and the body is called text where CollaborationMessage calls it content.
struct CollaborationTask {
  std::string created_at;
  std::string message_id;
  PeerSessionRef sender_session;
  std::string status;
  std::string text;
  std::optional<std::string> turn_id;
  friend bool operator==(const CollaborationTask&, const CollaborationTask&) = default;
};

// The outcome as embedded in a status view. It is not the answer to the result request, which is
// CollaborationResultAnswer and carries the whole message.
struct CollaborationResult {
  std::string message_id;
  std::string status;
  std::optional<std::string> error;
  std::optional<std::string> text;
  std::optional<std::string> turn_id;
  friend bool operator==(const CollaborationResult&, const CollaborationResult&) = default;
};

struct CollaborationStatus {
  std::string session_id;
  std::string title;
  std::string status;
  std::string observed_at;  // RFC 3339 text
  // Kept as raw Json, so the shape of an entry is not checked by this record; whoever fills or
  // reads the list has to agree on it.
  std::vector<Json> recent_exchanges;
  std::optional<std::string> model_key;
  std::optional<std::string> provider_name;
  std::optional<std::string> model_name;
  std::optional<PeerSessionRef> created_by_session;
  std::vector<PeerSessionRef> created_sessions;
  // current_task and result are independent optionals: a status may carry both, one or neither.
  std::optional<CollaborationTask> current_task;
  std::optional<CollaborationResult> result;
  friend bool operator==(const CollaborationStatus&, const CollaborationStatus&) = default;
};

// The content of a completion receipt: how the message the receipt answers ended.
struct CollaborationReceiptContent {
  // error, result and turn_id are optionals in memory but nullable in the JSON, unlike the same
  // kind of members in CollaborationResult.
  std::optional<std::string> error;
  std::string message_id;
  std::optional<std::string> result;
  std::string session_id;
  std::string status;
  std::optional<std::string> turn_id;
  friend bool operator==(const CollaborationReceiptContent&, const CollaborationReceiptContent&) = default;
};

// The payload of a "delivery.failed" attention item.
struct DeliveryFailedPayload {
  // Only ids are carried, so a reader that wants the text or titles has to look the message up by
  // message_id.
  std::string message_id;
  std::string source_session_id;
  std::string target_session_id;
  friend bool operator==(const DeliveryFailedPayload&, const DeliveryFailedPayload&) = default;
};

// Where a stored message came from when it entered a session's transcript.
struct CollaborationProvenance {
  // Only the source has its title recorded next to its id; the target is given by id alone.
  std::string message_id;
  std::string source_session_id;
  std::string source_title;
  std::string target_session_id;
  std::string kind;
  std::optional<std::string> reply_to_message_id;
  friend bool operator==(const CollaborationProvenance&, const CollaborationProvenance&) = default;
};

// send: the stored message.
struct CollaborationMessageAnswer {
  // The message's remaining_hops has no JSON entry but does take part in this comparison. A
  // message with 3 hops left that is written and read back has 0, so the two answers compare
  // unequal.
  CollaborationMessage message;
  friend bool operator==(const CollaborationMessageAnswer&, const CollaborationMessageAnswer&) = default;
};

// spawn: the task message and the worker session it created (or created earlier).
struct CollaborationSpawnAnswer {
  // The new session is reported beside the message and not inside it, which lets a caller address
  // the worker without reading the message.
  CollaborationMessage message;
  std::string session_id;
  friend bool operator==(const CollaborationSpawnAnswer&, const CollaborationSpawnAnswer&) = default;
};

// result: the message asked for, or the latest of the session; null when there is none.
struct CollaborationResultAnswer {
  std::optional<CollaborationMessage> message;
  // Separate from whether a message is present: a message can be returned with ready still false,
  // so callers should not take its presence as completion.
  bool ready = false;
  friend bool operator==(const CollaborationResultAnswer&, const CollaborationResultAnswer&) = default;
};

// message: the message, or null.
struct CollaborationLookupAnswer {
  std::optional<CollaborationMessage> message;
  friend bool operator==(const CollaborationLookupAnswer&, const CollaborationLookupAnswer&) = default;
};

struct CollaborationPendingAnswer {
  std::vector<CollaborationMessage> messages;
  friend bool operator==(const CollaborationPendingAnswer&, const CollaborationPendingAnswer&) = default;
};

struct CollaborationCancelAnswer {
  std::string session_id;
  // Both flags start as true, so filling in only the ids already gives a successful cancel with
  // its session kept. Code that reports anything else must set them itself.
  bool cancelled = true;
  bool session_retained = true;
  // Messages and running turns are listed separately, and the two lists need not have the same
  // length.
  std::vector<std::string> message_ids;
  std::vector<std::string> running_turn_ids;
  friend bool operator==(const CollaborationCancelAnswer&, const CollaborationCancelAnswer&) = default;
};

// settle: the completion receipt queued for the turn's message, or null.
struct CollaborationSettleAnswer {
  std::optional<CollaborationMessage> callback;
  friend bool operator==(const CollaborationSettleAnswer&, const CollaborationSettleAnswer&) = default;
};

template <>
struct RecordTraits<CollaborationReceiptContent> {
  using R = CollaborationReceiptContent;
  static constexpr std::string_view name = "CollaborationReceiptContent";
  // The nullable entries keep their place when there is no value: a successful receipt without an
  // error has "error": null next to its result. Changing them to optional would drop the member
  // and alter the stored content.
  static inline const auto fields = std::tuple{
      nullable("error", &R::error),
      required("messageId", &R::message_id),
      nullable("result", &R::result),
      required("sessionId", &R::session_id),
      required("status", &R::status),
      nullable("turnId", &R::turn_id),
  };
};

template <>
struct RecordTraits<DeliveryFailedPayload> {
  using R = DeliveryFailedPayload;
  static constexpr std::string_view name = "DeliveryFailedPayload";
  static inline const auto fields = std::tuple{
      required("messageId", &R::message_id),
      required("sourceSessionId", &R::source_session_id),
      required("targetSessionId", &R::target_session_id),
  };
};

template <>
struct RecordTraits<CollaborationProvenance> {
  using R = CollaborationProvenance;
  static constexpr std::string_view name = "CollaborationProvenance";
  // replyToMessageId is optional, so provenance of a message that answers nothing simply lacks the
  // member and does not hold null.
  static inline const auto fields = std::tuple{
      required("messageId", &R::message_id),
      required("sourceSessionId", &R::source_session_id),
      required("sourceTitle", &R::source_title),
      required("targetSessionId", &R::target_session_id),
      required("kind", &R::kind),
      optional("replyToMessageId", &R::reply_to_message_id),
  };
};

template <>
struct RecordTraits<CollaborationMessageAnswer> {
  using R = CollaborationMessageAnswer;
  static constexpr std::string_view name = "CollaborationMessageAnswer";
  static inline const auto fields = std::tuple{
      required("message", &R::message),
  };
};

template <>
struct RecordTraits<CollaborationSpawnAnswer> {
  using R = CollaborationSpawnAnswer;
  static constexpr std::string_view name = "CollaborationSpawnAnswer";
  static inline const auto fields = std::tuple{
      required("message", &R::message),
      required("sessionId", &R::session_id),
  };
};

template <>
struct RecordTraits<CollaborationResultAnswer> {
  using R = CollaborationResultAnswer;
  static constexpr std::string_view name = "CollaborationResultAnswer";
  // With no message found and ready left at its default, the answer is {"message": null, "ready":
  // false}.
  static inline const auto fields = std::tuple{
      nullable("message", &R::message),
      required("ready", &R::ready),
  };
};

template <>
struct RecordTraits<CollaborationLookupAnswer> {
  using R = CollaborationLookupAnswer;
  static constexpr std::string_view name = "CollaborationLookupAnswer";
  static inline const auto fields = std::tuple{
      nullable("message", &R::message),
  };
};

template <>
struct RecordTraits<CollaborationPendingAnswer> {
  using R = CollaborationPendingAnswer;
  static constexpr std::string_view name = "CollaborationPendingAnswer";
  // The list is required, so no pending messages gives an empty array and not a missing member.
  static inline const auto fields = std::tuple{
      required("messages", &R::messages),
  };
};

template <>
struct RecordTraits<CollaborationCancelAnswer> {
  using R = CollaborationCancelAnswer;
  static constexpr std::string_view name = "CollaborationCancelAnswer";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("cancelled", &R::cancelled),
      required("sessionRetained", &R::session_retained),
      required("messageIds", &R::message_ids),
      required("runningTurnIds", &R::running_turn_ids),
  };
};

template <>
struct RecordTraits<CollaborationSettleAnswer> {
  using R = CollaborationSettleAnswer;
  static constexpr std::string_view name = "CollaborationSettleAnswer";
  // A null callback is a normal answer, meaning that no receipt was queued.
  static inline const auto fields = std::tuple{
      nullable("callback", &R::callback),
  };
};

template <>
struct RecordTraits<PeerSessionRef> {
  using R = PeerSessionRef;
  static constexpr std::string_view name = "PeerSessionRef";
  static inline const auto fields = std::tuple{
      required("available", &R::available),
      required("sessionId", &R::session_id),
      required("title", &R::title),
  };
};

template <>
struct RecordTraits<PeerSession> {
  using R = PeerSession;
  static constexpr std::string_view name = "PeerSession";
  // createdSessions is compared with its default, the empty vector. With no created sessions the
  // member is not written, and when it is missing on reading the vector is empty; a single
  // reference is enough to make it appear.
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("title", &R::title),
      required("updatedAt", &R::updated_at),
      required("status", &R::status),
      optional("modelKey", &R::model_key),
      optional("providerName", &R::provider_name),
      optional("modelName", &R::model_name),
      optional("createdBySession", &R::created_by_session),
      unwritten_when_default(defaulted("createdSessions", &R::created_sessions, std::vector<PeerSessionRef>{})),
  };
};

template <>
struct RecordTraits<PeerSessionList> {
  using R = PeerSessionList;
  static constexpr std::string_view name = "PeerSessionList";
  // Unlike createdSessions above, this list has no default, so a session without peers still gets
  // {"sessions": []}.
  static inline const auto fields = std::tuple{
      required("sessions", &R::sessions),
  };
};

template <>
struct RecordTraits<CollaborationTask> {
  using R = CollaborationTask;
  static constexpr std::string_view name = "CollaborationTask";
  static inline const auto fields = std::tuple{
      required("createdAt", &R::created_at),
      required("messageId", &R::message_id),
      required("senderSession", &R::sender_session),
      required("status", &R::status),
      required("text", &R::text),
      optional("turnId", &R::turn_id),
  };
};

template <>
struct RecordTraits<CollaborationResult> {
  using R = CollaborationResult;
  static constexpr std::string_view name = "CollaborationResult";
  // A missing error, text or turnId is left out here, whereas the receipt content writes null for
  // its counterparts.
  static inline const auto fields = std::tuple{
      required("messageId", &R::message_id),
      required("status", &R::status),
      optional("error", &R::error),
      optional("text", &R::text),
      optional("turnId", &R::turn_id),
  };
};

template <>
struct RecordTraits<CollaborationStatus> {
  using R = CollaborationStatus;
  static constexpr std::string_view name = "CollaborationStatus";
  // createdSessions follows the same rule as in PeerSession, while recentExchanges is required and
  // appears even when empty. The model and creator entries also match PeerSession, so the two
  // tables should change together.
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      required("title", &R::title),
      required("status", &R::status),
      required("observedAt", &R::observed_at),
      required("recentExchanges", &R::recent_exchanges),
      optional("modelKey", &R::model_key),
      optional("providerName", &R::provider_name),
      optional("modelName", &R::model_name),
      optional("createdBySession", &R::created_by_session),
      unwritten_when_default(defaulted("createdSessions", &R::created_sessions, std::vector<PeerSessionRef>{})),
      optional("currentTask", &R::current_task),
      optional("result", &R::result),
  };
};

}  // namespace host::records
