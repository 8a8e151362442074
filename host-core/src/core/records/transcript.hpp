/*
 * Maps the session-file records to JSON through field tables, and offers one parser per top-level
 * record that hands the text to the shared decoder. Messages are the common building block: a
 * revision holds a list of them and the checkpoint holds one, so a change to the message table
 * affects all three formats. The optional and defaulted entries let a line omit those keys, while
 * a missing required key makes the decode fail.
 */
#pragma once
// The records of the per-session files: transcript lines, revisions and the in-flight
// checkpoint. Lines are read straight from their text.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"

namespace host::records {

// The role is free text here, and blocks and meta stay raw JSON, so their inner shape is not
// checked by decoding; code that reads them must do that itself.
struct MessageRecord {
  std::string id;
  std::string role;
  std::optional<std::string> toolName;
  bool isError = false;
  Json blocks;  // required; null is held as a JSON null
  std::optional<Json> meta;
  std::string createdAt;
  friend bool operator==(const MessageRecord&, const MessageRecord&) = default;
};

template <>
struct RecordTraits<MessageRecord> {
  using R = MessageRecord;
  static constexpr std::string_view name = "MessageRecord";
  // A line without isError reads as false, the same value a freshly built record has. The literal
  // here and the member's initializer should stay equal, or the two would differ.
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("role", &R::role),
      optional("toolName", &R::toolName, may_end),
      defaulted("isError", &R::isError, false),
      required("blocks", &R::blocks),
      optional("meta", &R::meta, may_end),
      required("createdAt", &R::createdAt),
  };
};

// One compaction: a summary standing for earlier messages. Also a request parameter.
struct CompactionRecord {
  std::string id;
  std::string summary;
  std::optional<std::string> firstKeptMessageId;
  std::string throughMessageId;
  std::int64_t tokensBefore = 0;
  // This and the next two members are carried as raw JSON, so any structure in them passes through
  // without a check here.
  std::optional<Json> usage;
  std::optional<Json> retainedTail;
  std::optional<Json> details;
  std::optional<std::string> providerId;
  std::optional<std::string> modelId;
  std::string createdAt;
  friend bool operator==(const CompactionRecord&, const CompactionRecord&) = default;
};

template <>
struct RecordTraits<CompactionRecord> {
  using R = CompactionRecord;
  static constexpr std::string_view name = "CompactionRecord";
  // The last message covered is required while the first kept one is optional, so readers must
  // handle a compaction that names no kept message.
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("summary", &R::summary),
      optional("firstKeptMessageId", &R::firstKeptMessageId, may_end),
      required("throughMessageId", &R::throughMessageId),
      required("tokensBefore", &R::tokensBefore),
      optional("usage", &R::usage, may_end),
      optional("retainedTail", &R::retainedTail, may_end),
      optional("details", &R::details, may_end),
      optional("providerId", &R::providerId, may_end),
      optional("modelId", &R::modelId, may_end),
      required("createdAt", &R::createdAt),
  };
};

struct RevisionRecord {
  std::string rootUserId;
  std::int64_t revisionIndex = 0;
  std::string createdAt;
  std::vector<MessageRecord> messages;
  // Kept sorted by message id, so the order of insertion is lost, and an id maps to one turn at
  // most. Nothing here checks that a key names an entry of messages.
  std::map<std::string, std::string> turns;  // message id -> turn id
  friend bool operator==(const RevisionRecord&, const RevisionRecord&) = default;
};

template <>
struct RecordTraits<RevisionRecord> {
  using R = RevisionRecord;
  static constexpr std::string_view name = "RevisionRecord";
  // Without a turns key the map is empty, so a revision with two messages and no turns still
  // decodes; a lookup by message id must therefore allow for a miss.
  static inline const auto fields = std::tuple{
      required("rootUserId", &R::rootUserId),
      required("revisionIndex", &R::revisionIndex),
      required("createdAt", &R::createdAt),
      required("messages", &R::messages),
      defaulted("turns", &R::turns, std::map<std::string, std::string>{}),
  };
};

// The same three leading members as a revision, but with no messages or turns: it identifies a
// revision without carrying its content.
struct LiveRevisionRecord {
  std::string rootUserId;
  std::int64_t revisionIndex = 0;
  std::string createdAt;
  friend bool operator==(const LiveRevisionRecord&, const LiveRevisionRecord&) = default;
};

template <>
struct RecordTraits<LiveRevisionRecord> {
  using R = LiveRevisionRecord;
  static constexpr std::string_view name = "LiveRevisionRecord";
  static inline const auto fields = std::tuple{
      required("rootUserId", &R::rootUserId),
      required("revisionIndex", &R::revisionIndex),
      required("createdAt", &R::createdAt),
  };
};

struct InflightRecord {
  std::int64_t schema = 0;  // any i64; not compared with a version here
  std::string sessionId;
  std::optional<std::string> turnId;
  std::string savedAt;
  // Held by value and required, so a checkpoint cannot be decoded without a complete message
  // inside it.
  MessageRecord message;
  friend bool operator==(const InflightRecord&, const InflightRecord&) = default;
};

template <>
struct RecordTraits<InflightRecord> {
  using R = InflightRecord;
  static constexpr std::string_view name = "InflightRecord";
  // Because any schema number decodes, a successful parse says nothing about whether the caller
  // supports that version; the caller compares it before relying on the rest.
  static inline const auto fields = std::tuple{
      required("schema", &R::schema),
      required("sessionId", &R::sessionId),
      optional("turnId", &R::turnId, may_end),
      required("savedAt", &R::savedAt),
      required("message", &R::message),
  };
};

// The result holds either the record or the decoder's failure, so check it before use. The view
// must stay valid during the call; the strings in the decoded record are its own.
inline FromValue<MessageRecord> parse_message_record(std::string_view text) {
  return decode_text<MessageRecord>(text);
}
inline FromValue<CompactionRecord> parse_compaction_record(std::string_view text) {
  return decode_text<CompactionRecord>(text);
}
inline FromValue<RevisionRecord> parse_revision_record(std::string_view text) {
  return decode_text<RevisionRecord>(text);
}
inline FromValue<LiveRevisionRecord> parse_live_revision_record(std::string_view text) {
  return decode_text<LiveRevisionRecord>(text);
}
inline FromValue<InflightRecord> parse_inflight_record(std::string_view text) {
  return decode_text<InflightRecord>(text);
}

}  // namespace host::records
