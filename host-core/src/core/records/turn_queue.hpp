/*
 * Describes one queued input as a flat record whose JSON form is driven by a single field table.
 * The voice origin is a nested record from the session types, while attachments stay raw JSON. The
 * struct stores ordering values but does no ordering itself.
 */
#pragma once
// A queued user input as stored and handed back to the shell.
#include <cstdint>
#include <optional>
#include <string>

#include "core/records/codec.hpp"
#include "core/records/sessions.hpp"

namespace host::records {

struct QueuedTurnEntry {
  std::string id;
  std::string sessionId;
  std::string principal;
  std::optional<std::string> idempotencyKey;
  // Stored next to the content and not computed from it here, so code that changes the content
  // must also supply a matching hash.
  std::string inputHash;
  std::string content;
  std::optional<std::string> sessionMessageId;
  std::optional<std::string> userMessageId;
  std::optional<VoiceOrigin> voiceOrigin;
  std::optional<Json> attachments;
  std::string permissionMode;
  std::int64_t position = 0;
  // Absent differs from 0: an entry with no priority and one with priority 0 compare unequal, so
  // code that sorts entries has to choose a place for the absent case.
  std::optional<std::int64_t> priority;
  std::string createdAt;
  friend bool operator==(const QueuedTurnEntry&, const QueuedTurnEntry&) = default;
};

template <>
struct RecordTraits<QueuedTurnEntry> {
  using Q = QueuedTurnEntry;
  static constexpr std::string_view name = "QueuedTurnEntry";
  // Optional entries, unlike nullable ones, leave their key out when empty, so the shell should
  // test for the key rather than for null.
  static inline const auto fields = std::tuple{
      required("id", &Q::id),
      required("sessionId", &Q::sessionId),
      required("principal", &Q::principal),
      optional("idempotencyKey", &Q::idempotencyKey),
      required("inputHash", &Q::inputHash),
      required("content", &Q::content),
      optional("sessionMessageId", &Q::sessionMessageId),
      optional("userMessageId", &Q::userMessageId),
      optional("voiceOrigin", &Q::voiceOrigin),
      optional("attachments", &Q::attachments),
      required("permissionMode", &Q::permissionMode),
      required("position", &Q::position),
      optional("priority", &Q::priority),
      required("createdAt", &Q::createdAt),
  };
};

}  // namespace host::records
