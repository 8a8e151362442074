/*
 * Defines the read-only picture a plug-in gets of its imported sessions, their messages and the
 * token usage of turns. A session comes either as a short PluginSessionItem or as a fuller
 * PluginSessionView, both nesting PluginSessionBound; a message nests a PluginToolView when it is
 * a tool message. The RecordTraits specialisations choose between null and a missing key for empty
 * values, and that choice is part of what plug-ins see. All the structs compare member by member
 * with ==.
 */
#pragma once
// What plug-ins read back: their imported sessions, a message of one of them and the usage of a
// finished turn.
#include <cstdint>
#include <optional>
#include <string>

#include "core/records/codec.hpp"

namespace host::records {

struct PluginSessionBound {
  // Stored separately from the project id of the session that holds it. Code that fills a session
  // has to set both: with projectId 7 this should be true, and with a null projectId false.
  bool workspace = false;  // the session has a project
  bool model = false;
  friend bool operator==(const PluginSessionBound&, const PluginSessionBound&) = default;
};

template <>
struct RecordTraits<PluginSessionBound> {
  using R = PluginSessionBound;
  static constexpr std::string_view name = "PluginSessionBound";
  static inline const auto fields = std::tuple{
      required("workspace", &R::workspace),
      required("model", &R::model),
  };
};

// One imported session in a plug-in's list; times as RFC 3339 text.
struct PluginSessionItem {
  std::string sessionId;
  std::string title;
  std::string source;
  std::string externalId;
  // Signed and optional, so a session without a project is null and no number has to be reserved
  // for that case.
  std::optional<std::int64_t> projectId;
  std::int64_t messageCount = 0;
  // The default covers imported sessions, so callers normally leave it alone; the same default is
  // repeated in PluginSessionView and the two should stay equal.
  std::string originKind = "imported";
  PluginSessionBound bound;
  std::string createdAt;
  std::string updatedAt;
  friend bool operator==(const PluginSessionItem&, const PluginSessionItem&) = default;
};

template <>
struct RecordTraits<PluginSessionItem> {
  using R = PluginSessionItem;
  static constexpr std::string_view name = "PluginSessionItem";
  // Most members appear again in PluginSessionView under the same names. A rename here needs the
  // same rename there, or the list and the single read stop agreeing.
  static inline const auto fields = std::tuple{
      required("sessionId", &R::sessionId),
      required("title", &R::title),
      required("source", &R::source),
      required("externalId", &R::externalId),
      nullable("projectId", &R::projectId),
      required("messageCount", &R::messageCount),
      required("originKind", &R::originKind),
      required("bound", &R::bound),
      required("createdAt", &R::createdAt),
      required("updatedAt", &R::updatedAt),
  };
};

// One imported session read whole: the list item's members, its project folder and what the
// plug-in said of its origin.
struct PluginSessionView {
  std::string sessionId;
  std::string title;
  std::string source;
  std::string externalId;
  std::string originKind = "imported";
  std::optional<std::int64_t> projectId;
  // Separate from projectId and nullable by itself, so a reader has to check it even when the id
  // is set.
  std::optional<std::string> projectPath;
  std::optional<std::string> modelId;     // never bound for an imported session
  std::optional<std::string> providerId;  // never bound for an imported session
  PluginSessionBound bound;
  // Free-form JSON with no struct behind it, so its inner shape isn't checked by this record. It
  // is required and takes part in the equality.
  Json history;
  std::int64_t messageCount = 0;
  std::string createdAt;
  std::string updatedAt;
  friend bool operator==(const PluginSessionView&, const PluginSessionView&) = default;
};

template <>
struct RecordTraits<PluginSessionView> {
  using R = PluginSessionView;
  static constexpr std::string_view name = "PluginSessionView";
  // modelId and providerId stay in the JSON as null, which keeps the keys present for plug-ins
  // that read them.
  static inline const auto fields = std::tuple{
      required("sessionId", &R::sessionId),
      required("title", &R::title),
      required("source", &R::source),
      required("externalId", &R::externalId),
      required("originKind", &R::originKind),
      nullable("projectId", &R::projectId),
      nullable("projectPath", &R::projectPath),
      nullable("modelId", &R::modelId),
      nullable("providerId", &R::providerId),
      required("bound", &R::bound),
      required("history", &R::history),
      required("messageCount", &R::messageCount),
      required("createdAt", &R::createdAt),
      required("updatedAt", &R::updatedAt),
  };
};

// The tool part of a tool message; each member null when the message lacks it.
struct PluginToolView {
  std::optional<std::string> name;
  std::optional<std::string> callId;
  std::optional<std::string> status;
  // Any JSON value is accepted, since arguments and results differ from tool to tool; code reading
  // them has to test the type first.
  std::optional<Json> args;
  std::optional<Json> result;
  friend bool operator==(const PluginToolView&, const PluginToolView&) = default;
};

template <>
struct RecordTraits<PluginToolView> {
  using R = PluginToolView;
  static constexpr std::string_view name = "PluginToolView";
  // Nullable throughout, so a tool object has five keys whatever the message held. A call still
  // without a result gives "result": null and not a shorter object.
  static inline const auto fields = std::tuple{
      nullable("name", &R::name),
      nullable("callId", &R::callId),
      nullable("status", &R::status),
      nullable("args", &R::args),
      nullable("result", &R::result),
  };
};

struct PluginMessageView {
  std::string id;
  std::string role;
  std::string content;
  // Set it to true or leave it empty. Storing false would put "contentTruncated": false in the
  // JSON, and an if on the optional itself tests whether it is set, not whether it is true.
  std::optional<bool> contentTruncated;  // only when the content was cut
  std::string createdAt;
  std::string origin = "external";
  std::optional<PluginToolView> tool;  // only for tool messages
  friend bool operator==(const PluginMessageView&, const PluginMessageView&) = default;
};

template <>
struct RecordTraits<PluginMessageView> {
  using R = PluginMessageView;
  static constexpr std::string_view name = "PluginMessageView";
  // Here empty values drop their keys: an uncut user message has neither contentTruncated nor
  // tool. Inside a tool object the opposite holds, as its members turn into null.
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("role", &R::role),
      required("content", &R::content),
      optional("contentTruncated", &R::contentTruncated),
      required("createdAt", &R::createdAt),
      required("origin", &R::origin),
      optional("tool", &R::tool),
  };
};

struct PluginUsageTurn {
  std::string turnId;
  std::string sessionId;
  // The rule has to be applied by the code that fills the turn; an empty string stored here would
  // be written as "" and not as null.
  std::optional<std::string> sessionTitle;  // null when the title is empty
  std::optional<std::int64_t> projectId;
  std::optional<std::string> providerId;
  std::optional<std::string> modelId;
  // Times are integers here, while the session and message views use text, so they need conversion
  // before they can be compared.
  std::int64_t startedAt = 0;
  std::int64_t endedAt = 0;
  // The five counters start at 0 and are required, so a count that was not reported looks the same
  // as a true zero.
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t cacheReadTokens = 0;
  std::int64_t cacheWriteTokens = 0;
  std::int64_t reasoningTokens = 0;
  friend bool operator==(const PluginUsageTurn&, const PluginUsageTurn&) = default;
};

template <>
struct RecordTraits<PluginUsageTurn> {
  using R = PluginUsageTurn;
  static constexpr std::string_view name = "PluginUsageTurn";
  // The session, project, provider and model details can be null while the ids of the turn and
  // session can't, so a reader can rely on turnId and sessionId to identify a turn.
  static inline const auto fields = std::tuple{
      required("turnId", &R::turnId),
      required("sessionId", &R::sessionId),
      nullable("sessionTitle", &R::sessionTitle),
      nullable("projectId", &R::projectId),
      nullable("providerId", &R::providerId),
      nullable("modelId", &R::modelId),
      required("startedAt", &R::startedAt),
      required("endedAt", &R::endedAt),
      required("inputTokens", &R::inputTokens),
      required("outputTokens", &R::outputTokens),
      required("cacheReadTokens", &R::cacheReadTokens),
      required("cacheWriteTokens", &R::cacheWriteTokens),
      required("reasoningTokens", &R::reasoningTokens),
  };
};

}  // namespace host::records
