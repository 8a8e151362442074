/*
 * Maps one attention item to JSON through a struct and its RecordTraits table. The payload and the
 * resolution are untyped Json, so their shape depends on the kind of item and is not checked here.
 */
#pragma once
// An attention item (one row of the notifications table) as the shell gets it.
#include <optional>
#include <string>

#include "core/records/codec.hpp"

namespace host::records {

struct NotificationRecord {
  std::string id;
  std::string kind;
  std::optional<std::string> sessionId;
  std::string sessionTitle;
  std::optional<std::string> turnId;
  std::optional<std::string> subjectId;
  std::optional<std::string> errorCode;
  bool blocking = false;
  std::string state;
  // Starts as an empty object, not as a JSON null, so an item without details still has an object
  // to look into. The resolution is an optional instead, which keeps "none yet" apart from an
  // empty one.
  Json payloadJson = Json::object();
  // Text order matches time order only when offset and precision agree: on one day,
  // T10:00:00+02:00 is earlier than T09:00:00Z but sorts after it.
  std::optional<std::string> snoozedUntil;  // RFC 3339 text, as the other times
  std::optional<std::string> resolvedAt;
  std::optional<Json> resolutionJson;
  std::string createdAt;
  std::string updatedAt;
  std::optional<std::string> readAt;
  friend bool operator==(const NotificationRecord&, const NotificationRecord&) = default;
};

template <>
struct RecordTraits<NotificationRecord> {
  using R = NotificationRecord;
  static constexpr std::string_view name = "NotificationRecord";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("kind", &R::kind),
      nullable("sessionId", &R::sessionId),
      required("sessionTitle", &R::sessionTitle),
      optional("turnId", &R::turnId),
      optional("subjectId", &R::subjectId),
      optional("errorCode", &R::errorCode),
      required("blocking", &R::blocking),
      required("state", &R::state),
      required("payloadJson", &R::payloadJson),
      optional("snoozedUntil", &R::snoozedUntil),
      optional("resolvedAt", &R::resolvedAt),
      optional("resolutionJson", &R::resolutionJson),
      required("createdAt", &R::createdAt),
      required("updatedAt", &R::updatedAt),
      optional("readAt", &R::readAt),
  };
};

}  // namespace host::records
