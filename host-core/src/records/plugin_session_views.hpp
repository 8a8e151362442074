#pragma once
// What plug-ins read back: a message of one of their sessions and the usage of a finished turn.
#include <cstdint>
#include <optional>
#include <string>

#include "records/codec.hpp"

namespace host::records {

// The tool part of a tool message; each member null when the message lacks it.
struct PluginToolView {
  std::optional<std::string> name;
  std::optional<std::string> callId;
  std::optional<std::string> status;
  std::optional<Json> args;
  std::optional<Json> result;
  friend bool operator==(const PluginToolView&, const PluginToolView&) = default;
};

template <>
struct RecordTraits<PluginToolView> {
  using R = PluginToolView;
  static constexpr std::string_view name = "PluginToolView";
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
  std::optional<std::string> sessionTitle;  // null when the title is empty
  std::optional<std::int64_t> projectId;
  std::optional<std::string> providerId;
  std::optional<std::string> modelId;
  std::int64_t startedAt = 0;
  std::int64_t endedAt = 0;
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
