/*
 * Holds the message record and the smaller records nested in it, each with a RecordTraits table
 * that gives the JSON names. UiMessage is one flat struct for all roles: four members are
 * required, and the rest are optionals that stay empty where they don't apply. Skill mentions,
 * attachments and usage are typed, while values such as tool arguments and errors pass through as
 * plain Json with no check of their shape here. Usage is the one record here that also keeps
 * members it doesn't know. The nested records and their traits stand above UiMessage, which needs
 * them complete.
 */
#pragma once
// A chat message as the shell shows it, with its attachments, skill mentions and usage.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"

namespace host::records {

struct SkillMention {
  Usize start;  // in the shell's own unit; never compared with the text
  Usize end;
  std::string id;
  friend bool operator==(const SkillMention&, const SkillMention&) = default;
};

template <>
struct RecordTraits<SkillMention> {
  static constexpr std::string_view name = "SkillMention";
  static inline const auto fields = std::tuple{
      required("start", &SkillMention::start),
      required("end", &SkillMention::end),
      required("id", &SkillMention::id),
  };
};

struct MessageAttachment {
  std::string kind;
  std::string name;
  std::string ref;
  std::optional<std::string> mimeType;
  // Signed and optional: empty means no size is given, which is not the same as a size of 0.
  std::optional<std::int64_t> size;
  std::optional<std::string> text;
  std::optional<std::string> inlinePath;
  friend bool operator==(const MessageAttachment&, const MessageAttachment&) = default;
};

template <>
struct RecordTraits<MessageAttachment> {
  static constexpr std::string_view name = "MessageAttachment";
  static inline const auto fields = std::tuple{
      required("kind", &MessageAttachment::kind),
      required("name", &MessageAttachment::name),
      required("ref", &MessageAttachment::ref),
      optional("mimeType", &MessageAttachment::mimeType),
      optional("size", &MessageAttachment::size),
      optional("text", &MessageAttachment::text),
      optional("inlinePath", &MessageAttachment::inlinePath),
  };
};

// Where a message delivered from another session came from: the delivery this host recorded.
struct MessageProvenance {
  // This struct has no operator==, unlike the others in the file, so a record that holds one can't
  // use a defaulted comparison until this one gains its own.
  std::string messageId;
  std::string sourceSessionId;
  std::string sourceTitle;
  std::string targetSessionId;
  std::string kind;
  std::optional<std::string> replyToMessageId;
};

template <>
struct RecordTraits<MessageProvenance> {
  using R = MessageProvenance;
  static constexpr std::string_view name = "MessageProvenance";
  static inline const auto fields = std::tuple{
      required("messageId", &R::messageId),
      required("sourceSessionId", &R::sourceSessionId),
      required("sourceTitle", &R::sourceTitle),
      required("targetSessionId", &R::targetSessionId),
      required("kind", &R::kind),
      optional("replyToMessageId", &R::replyToMessageId),
  };
};

// Token counts of a model reply; members it does not declare are kept and written back.
struct MessageUsage {
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::optional<std::int64_t> cacheReadTokens;
  std::optional<std::int64_t> cacheWriteTokens;
  std::optional<std::int64_t> reasoningTokens;
  // Stored as its own value and not computed from the other counts. Changing inputTokens or
  // outputTokens leaves it as it was, so code that edits a count has to update the total itself.
  std::int64_t totalTokens = 0;
  // Holds undeclared members by name. The map sorts its keys, so the order in which they arrived
  // is not kept; they do count in ==, so two usages with equal token counts can still be unequal.
  std::map<std::string, Json> extra;
  friend bool operator==(const MessageUsage&, const MessageUsage&) = default;
};

template <>
struct RecordTraits<MessageUsage> {
  static constexpr std::string_view name = "MessageUsage";
  // Points the codec at extra, which is why extra has no entry in the table below. For example, an
  // incoming "audioTokens": 12 is not declared, so it is kept as extra["audioTokens"] and written
  // back under that name. Once a name is given an entry in the table it has a member of its own,
  // and code that looked for it in extra has to change too.
  static constexpr auto catch_all = &MessageUsage::extra;
  static inline const auto fields = std::tuple{
      required("inputTokens", &MessageUsage::inputTokens),
      required("outputTokens", &MessageUsage::outputTokens),
      optional("cacheReadTokens", &MessageUsage::cacheReadTokens),
      optional("cacheWriteTokens", &MessageUsage::cacheWriteTokens),
      optional("reasoningTokens", &MessageUsage::reasoningTokens),
      required("totalTokens", &MessageUsage::totalTokens),
  };
};

struct UiMessage {
  std::string id;
  std::string role;
  std::string content;
  std::optional<std::string> command;
  // An empty optional and an engaged empty list are different values, here and for attachments;
  // code that loops over either has to check the optional first.
  std::optional<std::vector<SkillMention>> skillMentions;
  std::optional<Json> sessionMessage;
  std::optional<Json> voiceOrigin;  // carried unread, not a VoiceOrigin record
  std::optional<std::vector<MessageAttachment>> attachments;
  std::optional<bool> steering;
  std::string createdAt;
  std::optional<std::string> thinking;
  std::optional<std::string> status;
  std::optional<std::string> modelId;
  std::optional<std::string> providerId;
  // Empty means no usage is known. An engaged MessageUsage with its counts at 0 is a different
  // value.
  std::optional<MessageUsage> usage;
  std::optional<std::int64_t> responseDurationMs;
  std::optional<std::int64_t> responseOutputTokens;
  std::optional<Json> error;
  std::optional<std::string> revisionRootId;
  std::optional<std::int64_t> revisionCount;
  std::optional<std::int64_t> activeRevision;
  // The tool members from here to isError mirror those of ToolCallBlock in message_blocks.hpp,
  // with a prefix on most names. isError differs in type: there it is a plain bool, here it can
  // also be empty, so copying it from here has to settle what empty becomes.
  std::optional<std::string> toolName;
  std::optional<std::string> toolCallId;
  std::optional<std::string> toolStatus;
  std::optional<Json> toolArgs;
  std::optional<Json> toolResult;
  std::optional<std::string> toolCompletedAt;
  std::optional<std::int64_t> toolDurationMs;
  std::optional<bool> isError;
  std::optional<std::string> parentToolCallId;
  std::optional<std::string> nestedParentToolCallId;
  std::optional<std::string> agentName;
  std::optional<Json> hostedSearch;
  std::optional<Json> modelSystem;
  friend bool operator==(const UiMessage&, const UiMessage&) = default;
};

template <>
struct RecordTraits<UiMessage> {
  using M = UiMessage;
  static constexpr std::string_view name = "UiMessage";
  // Entries follow the order of the struct. Nine of the optional ones also pass may_end, and the
  // rest do not; the mark belongs to the single field, so keep it with its entry when moving or
  // copying lines. Pointers with the wrong name but the right type still compile, for example
  // toolArgs tied to &M::toolResult, so check each pair by eye.
  static inline const auto fields = std::tuple{
      required("id", &M::id),
      required("role", &M::role),
      required("content", &M::content),
      optional("command", &M::command, may_end),
      optional("skillMentions", &M::skillMentions, may_end),
      optional("sessionMessage", &M::sessionMessage, may_end),
      optional("voiceOrigin", &M::voiceOrigin, may_end),
      optional("attachments", &M::attachments, may_end),
      optional("steering", &M::steering, may_end),
      required("createdAt", &M::createdAt),
      optional("thinking", &M::thinking),
      optional("status", &M::status),
      optional("modelId", &M::modelId),
      optional("providerId", &M::providerId),
      optional("usage", &M::usage),
      optional("responseDurationMs", &M::responseDurationMs),
      optional("responseOutputTokens", &M::responseOutputTokens),
      optional("error", &M::error),
      optional("revisionRootId", &M::revisionRootId),
      optional("revisionCount", &M::revisionCount),
      optional("activeRevision", &M::activeRevision),
      optional("toolName", &M::toolName),
      optional("toolCallId", &M::toolCallId),
      optional("toolStatus", &M::toolStatus),
      optional("toolArgs", &M::toolArgs),
      optional("toolResult", &M::toolResult),
      optional("toolCompletedAt", &M::toolCompletedAt),
      optional("toolDurationMs", &M::toolDurationMs),
      optional("isError", &M::isError),
      optional("parentToolCallId", &M::parentToolCallId),
      optional("nestedParentToolCallId", &M::nestedParentToolCallId, may_end),
      optional("agentName", &M::agentName),
      optional("hostedSearch", &M::hostedSearch, may_end),
      optional("modelSystem", &M::modelSystem, may_end),
  };
};

}  // namespace host::records
