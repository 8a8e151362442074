/*
 * Describes how message extras are laid out as JSON in storage, through structs and the
 * RecordTraits tables that name their members. The meta document holds values that UiMessage in
 * messages.hpp also has, under the same names and types, so the two are best changed together.
 * Content blocks come in two shapes told apart by their type text: one shape serves both thinking
 * and text, the other serves tool calls. SkillMention and MessageUsage are shared with the shell's
 * message, so a change to either also changes the stored form.
 */
#pragma once
// The stored form of a shell message's extras: the meta document and the content blocks a
// message record holds (thinking, text, tool call).
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/messages.hpp"

namespace host::records {

struct StoredMessageMeta {
  // An empty optional and an optional that holds a JSON null are different values in memory, and
  // == tells them apart. The same goes for the other Json members.
  std::optional<Json> modelSystem;
  std::optional<std::string> command;
  std::optional<std::vector<SkillMention>> skillMentions;
  std::optional<Json> sessionMessage;
  std::optional<Json> voiceOrigin;
  // Three states: empty, false and true. Testing the optional itself asks only whether a value is
  // there, so an engaged false would pass for true.
  std::optional<bool> steering;
  std::optional<std::string> status;
  std::optional<std::string> modelId;
  std::optional<std::string> providerId;
  std::optional<MessageUsage> usage;
  std::optional<std::int64_t> responseDurationMs;
  std::optional<std::int64_t> responseOutputTokens;
  std::optional<Json> error;
  std::optional<std::string> revisionRootId;
  std::optional<std::int64_t> revisionCount;
  std::optional<std::int64_t> activeRevision;
  std::optional<std::string> parentToolCallId;
  std::optional<std::string> nestedParentToolCallId;
  std::optional<std::string> agentName;
  friend bool operator==(const StoredMessageMeta&, const StoredMessageMeta&) = default;
};

// A "thinking" or "text" block.
struct TextBlock {
  // Has no default, unlike the type of ToolCallBlock, because two block kinds share this struct;
  // the code that makes the block has to set it.
  std::string type;
  std::string text;
  friend bool operator==(const TextBlock&, const TextBlock&) = default;
};

struct ToolCallBlock {
  std::string type = "tool_call";
  std::optional<std::string> callId;
  std::optional<std::string> name;
  std::optional<Json> args;
  std::optional<Json> result;
  std::optional<std::string> completedAt;
  std::optional<std::int64_t> durationMs;
  std::optional<std::string> status;
  bool isError = false;  // written only when true
  std::string text;      // written only when not empty
  friend bool operator==(const ToolCallBlock&, const ToolCallBlock&) = default;
};

template <>
struct RecordTraits<StoredMessageMeta> {
  using M = StoredMessageMeta;
  static constexpr std::string_view name = "StoredMessageMeta";
  static inline const auto fields = std::tuple{
      optional("modelSystem", &M::modelSystem),
      optional("command", &M::command),
      optional("skillMentions", &M::skillMentions),
      optional("sessionMessage", &M::sessionMessage),
      optional("voiceOrigin", &M::voiceOrigin),
      optional("steering", &M::steering),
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
      optional("parentToolCallId", &M::parentToolCallId),
      optional("nestedParentToolCallId", &M::nestedParentToolCallId),
      optional("agentName", &M::agentName),
  };
};

template <>
struct RecordTraits<TextBlock> {
  using M = TextBlock;
  static constexpr std::string_view name = "TextBlock";
  static inline const auto fields = std::tuple{
      required("type", &M::type),
      required("text", &M::text),
  };
};

template <>
struct RecordTraits<ToolCallBlock> {
  using M = ToolCallBlock;
  static constexpr std::string_view name = "ToolCallBlock";
  // The last two entries drop values equal to their default: a block with isError false and empty
  // text is written without either member, while isError true is written. The defaults given here
  // have to match the member initialisers above, or a block made in code and one read back without
  // the members would differ.
  static inline const auto fields = std::tuple{
      required("type", &M::type),
      optional("callId", &M::callId),
      optional("name", &M::name),
      optional("args", &M::args),
      optional("result", &M::result),
      optional("completedAt", &M::completedAt),
      optional("durationMs", &M::durationMs),
      optional("status", &M::status),
      unwritten_when_default(defaulted("isError", &M::isError, false)),
      unwritten_when_default(defaulted("text", &M::text, std::string())),
  };
};

}  // namespace host::records
