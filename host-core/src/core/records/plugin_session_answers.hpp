#pragma once
// The answers of the plugin.session.* and plugin.usage.* requests: imports, batches, pages,
// updates, deletions.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/plugin_session_views.hpp"

namespace host::records {

// One import: a new session, or the one an earlier import of the conversation made.
struct PluginImportAnswer {
  bool imported = false;
  std::string sessionId;
  bool skipped = false;
};

// One conversation of a batch; a failed one has no session and says why.
struct PluginBatchItem {
  std::optional<std::string> errorCode;
  std::optional<std::string> errorMessage;
  std::string externalId;
  std::optional<std::string> sessionId;
  std::string status;
  friend bool operator==(const PluginBatchItem&, const PluginBatchItem&) = default;
};

struct PluginBatchAnswer {
  std::int64_t failed = 0;
  std::int64_t imported = 0;
  std::vector<PluginBatchItem> results;
  std::int64_t skipped = 0;
};

// A page of sessions; the cursor of the next page when this one is full.
struct PluginSessionPage {
  std::vector<PluginSessionItem> items;
  std::optional<std::string> nextCursor;
};

// A page of messages, each in the plug-in's view.
struct PluginMessagePage {
  std::vector<Json> items;
  std::optional<std::string> nextCursor;
};

// A page of a plug-in's usage turns, oldest first; the cursor is null on the last page.
struct PluginUsagePage {
  std::optional<std::string> nextCursor;
  std::vector<PluginUsageTurn> turns;
};

struct PluginUpdatedAnswer {
  bool updated = false;
};

struct PluginDeletedAnswer {
  bool deleted = false;
};

template <>
struct RecordTraits<PluginImportAnswer> {
  using R = PluginImportAnswer;
  static constexpr std::string_view name = "PluginImportAnswer";
  static inline const auto fields = std::tuple{
      required("imported", &R::imported),
      required("sessionId", &R::sessionId),
      required("skipped", &R::skipped),
  };
};

template <>
struct RecordTraits<PluginBatchItem> {
  using R = PluginBatchItem;
  static constexpr std::string_view name = "PluginBatchItem";
  static inline const auto fields = std::tuple{
      optional("errorCode", &R::errorCode),
      optional("errorMessage", &R::errorMessage),
      required("externalId", &R::externalId),
      nullable("sessionId", &R::sessionId),
      required("status", &R::status),
  };
};

template <>
struct RecordTraits<PluginBatchAnswer> {
  using R = PluginBatchAnswer;
  static constexpr std::string_view name = "PluginBatchAnswer";
  static inline const auto fields = std::tuple{
      required("failed", &R::failed),
      required("imported", &R::imported),
      required("results", &R::results),
      required("skipped", &R::skipped),
  };
};

template <>
struct RecordTraits<PluginSessionPage> {
  using R = PluginSessionPage;
  static constexpr std::string_view name = "PluginSessionPage";
  static inline const auto fields = std::tuple{required("items", &R::items), optional("nextCursor", &R::nextCursor)};
};

template <>
struct RecordTraits<PluginMessagePage> {
  using R = PluginMessagePage;
  static constexpr std::string_view name = "PluginMessagePage";
  static inline const auto fields = std::tuple{required("items", &R::items), optional("nextCursor", &R::nextCursor)};
};

template <>
struct RecordTraits<PluginUsagePage> {
  using R = PluginUsagePage;
  static constexpr std::string_view name = "PluginUsagePage";
  static inline const auto fields = std::tuple{nullable("nextCursor", &R::nextCursor), required("turns", &R::turns)};
};

template <>
struct RecordTraits<PluginUpdatedAnswer> {
  using R = PluginUpdatedAnswer;
  static constexpr std::string_view name = "PluginUpdatedAnswer";
  static inline const auto fields = std::tuple{required("updated", &R::updated)};
};

template <>
struct RecordTraits<PluginDeletedAnswer> {
  using R = PluginDeletedAnswer;
  static constexpr std::string_view name = "PluginDeletedAnswer";
  static inline const auto fields = std::tuple{required("deleted", &R::deleted)};
};

}  // namespace host::records
