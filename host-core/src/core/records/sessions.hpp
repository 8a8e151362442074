/*
 * Describes session rows, queued inputs and tool-call parameters as structs, each followed by the
 * RecordTraits table that the codec reads. A summary embeds a SessionExecution, which has a codec
 * of its own, and a queued input may embed a VoiceOrigin. The tables also settle what a missing
 * member means: an error for required ones, a stated fallback for defaulted ones and an empty
 * optional for optional ones. Nothing here links the records to each other or checks their strings
 * against a list of known values.
 */
#pragma once
// Session rows, queued user inputs and the parameters of one agent tool call.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/session_execution.hpp"

namespace host::records {

struct SessionSummary {
  std::string id;
  std::string title;
  std::int64_t messageCount = 0;
  std::optional<std::string> projectPath;
  std::optional<std::string> projectGroupId;
  // Empty is a third state beside local and host: it says that no execution was recorded, and
  // operator== does not treat it as equal to an explicit local.
  std::optional<SessionExecution> execution;
  std::optional<std::string> modelId;
  std::optional<std::string> providerId;
  // Has no fallback, unlike thinkingLevel and permissionMode, so a row without it does not decode.
  std::string mode;
  std::optional<std::string> vodeMode;
  // This initialiser and the fallback in the table below are written separately and must stay
  // equal. Otherwise a summary built in code and one decoded without the member would differ.
  std::string thinkingLevel = "off";
  std::string permissionMode = "inherit";  // "inherit" takes the application default
  std::string updatedAt;
  std::string createdAt;
  bool sideChat = false;
  bool scheduledRun = false;
  friend bool operator==(const SessionSummary&, const SessionSummary&) = default;
};

// Three kinds of absence meet here: projectPath, modelId and providerId are nullable and show as
// null, projectGroupId, execution and vodeMode can be left out, and the defaulted members fall
// back to the given value. A row without "messageCount" and "sideChat" thus decodes with 0 and
// false.
template <>
struct RecordTraits<SessionSummary> {
  using S = SessionSummary;
  static constexpr std::string_view name = "SessionSummary";
  static inline const auto fields = std::tuple{
      required("id", &S::id),
      required("title", &S::title),
      defaulted("messageCount", &S::messageCount, 0),
      nullable("projectPath", &S::projectPath),
      optional("projectGroupId", &S::projectGroupId, may_end),
      optional("execution", &S::execution, may_end),
      nullable("modelId", &S::modelId),
      nullable("providerId", &S::providerId),
      required("mode", &S::mode),
      optional("vodeMode", &S::vodeMode),
      defaulted("thinkingLevel", &S::thinkingLevel, "off"),
      defaulted("permissionMode", &S::permissionMode, "inherit"),
      required("updatedAt", &S::updatedAt),
      required("createdAt", &S::createdAt),
      defaulted("sideChat", &S::sideChat, false),
      defaulted("scheduledRun", &S::scheduledRun, false),
  };
};

// The voice call an input came from. Strict: any other member is refused.
struct VoiceOrigin {
  std::string callId;
  std::string operationId;
  friend bool operator==(const VoiceOrigin&, const VoiceOrigin&) = default;
};

template <>
struct RecordTraits<VoiceOrigin> {
  static constexpr std::string_view name = "VoiceOrigin";
  // The other records in this header do not set this, so a new member in a voice origin must be
  // added to the table before any sender uses it, or the whole origin is refused.
  static constexpr bool strict = true;
  static inline const auto fields = std::tuple{
      required("callId", &VoiceOrigin::callId),
      required("operationId", &VoiceOrigin::operationId),
  };
};

// Failure comes back in the FromValue, not as an exception, so the caller has to test the result
// before using it.
inline FromValue<VoiceOrigin> parse_voice_origin(std::string_view text) { return decode_text<VoiceOrigin>(text); }

// A user input waiting for the session's running turn to end.
struct QueuedTurnInput {
  // Optional so that an input can be described before it has an id.
  std::optional<std::string> id;
  std::string sessionId;
  std::string principal;
  std::optional<std::string> idempotencyKey;
  std::string inputHash;
  std::string content;
  std::optional<std::string> sessionMessageId;
  std::optional<std::string> userMessageId;
  // Decoded with the strict table above: an unexpected member inside it fails the whole queued
  // input, while an input with no voice origin is fine.
  std::optional<VoiceOrigin> voiceOrigin;
  // Kept as raw Json, so the shape of attachments is not checked when the input is decoded.
  std::optional<Json> attachments;
  // Required here, whereas a session summary falls back to "inherit"; a queued input must state
  // its mode.
  std::string permissionMode;
  friend bool operator==(const QueuedTurnInput&, const QueuedTurnInput&) = default;
};

template <>
struct RecordTraits<QueuedTurnInput> {
  using Q = QueuedTurnInput;
  static constexpr std::string_view name = "QueuedTurnInput";
  static inline const auto fields = std::tuple{
      optional("id", &Q::id),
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
  };
};

// The parameters of one agent tool call.
struct ToolsExecuteParams {
  std::string sessionId;
  std::optional<std::string> turnId;
  std::string toolCallId;
  std::string toolName;
  Json args;  // required, but null is a value here
  std::string mode;
  std::optional<std::string> declaredRisk;
  std::optional<std::string> permissionScope;
  std::optional<std::string> toolPolicy;
  std::optional<std::string> expectedCommandShellId;
  std::optional<std::string> expectedCommandShellDialect;
  // Unsigned, and absent is not the same as 0: a reader can tell a caller who gave no timeout from
  // one who gave zero.
  std::optional<std::uint64_t> timeoutMs;
  // nullopt and an empty list are distinct: the first says that no list was sent, the second that
  // a list was sent with nothing in it.
  std::optional<std::vector<std::string>> planSafeActions;
  friend bool operator==(const ToolsExecuteParams&, const ToolsExecuteParams&) = default;
};

// Only the ids, the tool name, the arguments and the mode are mandatory, with turnId the exception
// among the ids. The policy, shell and timeout members may each be missing independently, so code
// using them must handle every one on its own.
template <>
struct RecordTraits<ToolsExecuteParams> {
  using T = ToolsExecuteParams;
  static constexpr std::string_view name = "ToolsExecuteParams";
  static inline const auto fields = std::tuple{
      required("sessionId", &T::sessionId),
      optional("turnId", &T::turnId),
      required("toolCallId", &T::toolCallId),
      required("toolName", &T::toolName),
      required("args", &T::args),
      required("mode", &T::mode),
      optional("declaredRisk", &T::declaredRisk, may_end),
      optional("permissionScope", &T::permissionScope, may_end),
      optional("toolPolicy", &T::toolPolicy, may_end),
      optional("expectedCommandShellId", &T::expectedCommandShellId, may_end),
      optional("expectedCommandShellDialect", &T::expectedCommandShellDialect, may_end),
      optional("timeoutMs", &T::timeoutMs),
      optional("planSafeActions", &T::planSafeActions, may_end),
  };
};

}  // namespace host::records
