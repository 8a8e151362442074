/*
 * Wraps plugin and market results in small structs so that each answer is a JSON object with named
 * members, not a bare value or list. The contents come from the plugin and market item records,
 * and the RecordTraits specialisations, grouped after the structs, give the codec the member
 * names. The same key can hold different types: "plugins" is a list of PluginSummary in some
 * answers and of MarketListItem in the search answer.
 */
#pragma once
// The answers of the plugins.* and market.* requests.
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/market_items.hpp"
#include "core/records/plugins.hpp"

namespace host::records {

// {"plugin": summary or null}
struct PluginAnswer {
  // Empty stands for no plug-in to report; it is not an error marker, and the answer has no member
  // for one.
  std::optional<PluginSummary> plugin;
};

// {"plugins": [summary, ...]}
struct PluginListAnswer {
  std::vector<PluginSummary> plugins;
};

struct PluginLocaleAnswer {
  bool ok = true;
  std::string locale;
};

struct PluginPermissionsAnswer {
  // An empty list is how a plug-in without permissions shows, since the member is required and has
  // no null form.
  std::vector<std::string> permissions;
};

// An install's outcome, as {"result": ...}.
struct PluginInstallAnswer {
  PluginInstallResult result;
};

struct MarketCancelAnswer {
  // False until set, so a default answer claims no cancellation. The id is filled separately and
  // says which one was asked about.
  bool cancelled = false;
  std::string id;
};

struct MarketUpdatesAnswer {
  std::vector<PluginSummary> plugins;
  // A list beside plugins, not nested in it. Nothing here promises equal length or order, so don't
  // pair the two by index.
  std::vector<PluginUpdateInfo> updates;
};

struct MarketAppliedAnswer {
  std::vector<PluginSummary> plugins;
  // One list for several outcomes, so a single failed install can be reported next to others that
  // succeeded, where PluginInstallAnswer holds exactly one.
  std::vector<PluginInstallResult> results;
};

struct MarketSearchAnswer {
  std::vector<MarketListItem> plugins;
  std::string providerId;
  std::string sourceUrl;
};

struct MarketDetailAnswer {
  // Held by value and required, so this answer can't say that nothing was found, unlike
  // PluginAnswer, which uses the same key with null.
  MarketDetailItem plugin;
};

template <>
struct RecordTraits<PluginAnswer> {
  using R = PluginAnswer;
  static constexpr std::string_view name = "PluginAnswer";
  // Nullable, not optional: without a plug-in the answer is {"plugin": null}, and an optional
  // entry would leave an empty object.
  static inline const auto fields = std::tuple{nullable("plugin", &R::plugin)};
};

template <>
struct RecordTraits<PluginListAnswer> {
  using R = PluginListAnswer;
  static constexpr std::string_view name = "PluginListAnswer";
  static inline const auto fields = std::tuple{required("plugins", &R::plugins)};
};

template <>
struct RecordTraits<PluginLocaleAnswer> {
  using R = PluginLocaleAnswer;
  static constexpr std::string_view name = "PluginLocaleAnswer";
  static inline const auto fields = std::tuple{required("ok", &R::ok), required("locale", &R::locale)};
};

template <>
struct RecordTraits<PluginPermissionsAnswer> {
  using R = PluginPermissionsAnswer;
  static constexpr std::string_view name = "PluginPermissionsAnswer";
  static inline const auto fields = std::tuple{required("permissions", &R::permissions)};
};

template <>
struct RecordTraits<PluginInstallAnswer> {
  using R = PluginInstallAnswer;
  static constexpr std::string_view name = "PluginInstallAnswer";
  static inline const auto fields = std::tuple{required("result", &R::result)};
};

template <>
struct RecordTraits<MarketCancelAnswer> {
  using R = MarketCancelAnswer;
  static constexpr std::string_view name = "MarketCancelAnswer";
  static inline const auto fields = std::tuple{required("cancelled", &R::cancelled), required("id", &R::id)};
};

template <>
struct RecordTraits<MarketUpdatesAnswer> {
  using R = MarketUpdatesAnswer;
  static constexpr std::string_view name = "MarketUpdatesAnswer";
  static inline const auto fields = std::tuple{required("plugins", &R::plugins), required("updates", &R::updates)};
};

template <>
struct RecordTraits<MarketAppliedAnswer> {
  using R = MarketAppliedAnswer;
  static constexpr std::string_view name = "MarketAppliedAnswer";
  static inline const auto fields = std::tuple{required("plugins", &R::plugins), required("results", &R::results)};
};

template <>
struct RecordTraits<MarketSearchAnswer> {
  using R = MarketSearchAnswer;
  static constexpr std::string_view name = "MarketSearchAnswer";
  // The provider and source apply to the whole search and are written once beside the list, also
  // when the list is empty.
  static inline const auto fields = std::tuple{
      required("plugins", &R::plugins),
      required("providerId", &R::providerId),
      required("sourceUrl", &R::sourceUrl),
  };
};

template <>
struct RecordTraits<MarketDetailAnswer> {
  using R = MarketDetailAnswer;
  static constexpr std::string_view name = "MarketDetailAnswer";
  static inline const auto fields = std::tuple{required("plugin", &R::plugin)};
};

}  // namespace host::records
