/*
 * Pairs plain value structs with RecordTraits specialisations, whose field tables tie each JSON
 * member name to a struct member and say how an absent value is treated. The detail record extends
 * the list record both as a struct and as a table, so a change to the list item reaches both. The
 * progress record nests the sources tried so far and a phase, whose text comes from EnumTraits.
 * The structs and their tables are linked by hand alone: a member added to a struct but not to its
 * table still compiles and takes part in ==, yet has no JSON name.
 */
#pragma once
// What the shell sees of the marketplace: a catalog plug-in as listed and as detailed, merged
// with its installed state, and the progress events of a marketplace install.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/market.hpp"

namespace host::records {

struct MarketListItem {
  std::string id;
  std::string name;
  std::string description;
  std::string author;
  std::optional<std::string> iconUrl;
  std::string latestVersion;
  // Empty and 0 are different values: 0 is a count of no downloads, empty is no count at all.
  std::optional<std::uint64_t> downloads;
  std::string updatedAt;
  std::vector<std::string> categories;
  std::vector<std::string> permissionSummary;
  bool verified = false;
  std::string trust;
  std::optional<std::string> publisherId;
  // installed, installedVersion and updateAvailable are stored side by side. Nothing here derives
  // one from another or checks that they agree, so whoever fills the item sets all three together.
  bool installed = false;
  std::optional<std::string> installedVersion;
  bool updateAvailable = false;
  bool installable = false;
  bool yanked = false;
  friend bool operator==(const MarketListItem&, const MarketListItem&) = default;
};

template <>
struct RecordTraits<MarketListItem> {
  using R = MarketListItem;
  static constexpr std::string_view name = "MarketListItem";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("name", &R::name),
      required("description", &R::description),
      required("author", &R::author),
      optional("iconUrl", &R::iconUrl),
      required("latestVersion", &R::latestVersion),
      optional("downloads", &R::downloads),
      required("updatedAt", &R::updatedAt),
      required("categories", &R::categories),
      required("permissionSummary", &R::permissionSummary),
      required("verified", &R::verified),
      required("trust", &R::trust),
      optional("publisherId", &R::publisherId),
      required("installed", &R::installed),
      optional("installedVersion", &R::installedVersion),
      required("updateAvailable", &R::updateAvailable),
      required("installable", &R::installable),
      required("yanked", &R::yanked),
  };
};

// The list item's members, then the detail's own.
struct MarketDetailItem : MarketListItem {
  std::optional<std::string> readmeMarkdown;
  std::vector<MarketVersion> versions;
  std::vector<std::string> screenshots;
  std::optional<std::string> homepage;
  std::optional<std::string> repository;
  std::vector<std::string> permissions;
  std::optional<std::string> safetyNotes;
  std::optional<std::string> installGuideMarkdown;
  std::optional<std::string> usageGuideMarkdown;
  // The defaulted comparison covers the MarketListItem base first and then the members above, so
  // two details that differ only in a list member, such as yanked, are unequal.
  friend bool operator==(const MarketDetailItem&, const MarketDetailItem&) = default;
};

template <>
struct RecordTraits<MarketDetailItem> {
  using R = MarketDetailItem;
  static constexpr std::string_view name = "MarketDetailItem";
  // Reuses the base table instead of repeating its entries; the pointers to MarketListItem members
  // work on a MarketDetailItem because it derives from that struct. The base specialisation has to
  // stay above this one: its fields are then initialised first, and this initialiser copies them.
  static inline const auto fields = std::tuple_cat(
      RecordTraits<MarketListItem>::fields,
      std::tuple{
          optional("readmeMarkdown", &R::readmeMarkdown),
          required("versions", &R::versions),
          required("screenshots", &R::screenshots),
          optional("homepage", &R::homepage),
          optional("repository", &R::repository),
          required("permissions", &R::permissions),
          optional("safetyNotes", &R::safetyNotes),
          optional("installGuideMarkdown", &R::installGuideMarkdown),
          optional("usageGuideMarkdown", &R::usageGuideMarkdown),
      });
};

// "resolve" belongs to the vocabulary; no install path reports it.
enum class InstallPhase { resolve, download, verify, install, enable };

template <>
struct EnumTraits<InstallPhase> {
  // Texts are matched to enumerators by position: InstallPhase::verify has the value 2 and
  // names[2] is "verify". A new phase needs its text at the same position and a larger array size;
  // with the size raised but no text added, the last entry would be an empty view.
  static constexpr std::array<std::string_view, 5> names{"resolve", "download", "verify", "install", "enable"};
};

struct TriedSource {
  std::string source;
  std::string url;
  std::optional<std::string> error;
  friend bool operator==(const TriedSource&, const TriedSource&) = default;
};

template <>
struct RecordTraits<TriedSource> {
  using R = TriedSource;
  static constexpr std::string_view name = "TriedSource";
  // An empty error is nullable, so it takes the form null, unlike the optional texts of the list
  // item.
  static inline const auto fields = std::tuple{
      required("source", &R::source),
      required("url", &R::url),
      nullable("error", &R::error),
  };
};

// The params of one plugin.installProgress notification.
struct PluginInstallProgress {
  std::string pluginId;
  std::string version;
  std::vector<TriedSource> tried;
  std::optional<std::string> source;
  std::optional<std::string> error;
  // Byte counts are 64 bits wide, so they can pass 4294967295, the limit of the 32-bit attempt
  // counters below. Both start at 0, so a share such as receivedBytes / totalBytes needs a check
  // for a zero total first.
  std::uint64_t receivedBytes = 0;
  std::uint64_t totalBytes = 0;
  std::uint32_t attempt = 0;
  std::uint32_t attempts = 0;
  // Starts at download and not at resolve, the enumerator with the value 0.
  InstallPhase phase = InstallPhase::download;
  friend bool operator==(const PluginInstallProgress&, const PluginInstallProgress&) = default;
};

template <>
struct RecordTraits<PluginInstallProgress> {
  using R = PluginInstallProgress;
  static constexpr std::string_view name = "PluginInstallProgress";
  static inline const auto fields = std::tuple{
      required("pluginId", &R::pluginId),
      required("version", &R::version),
      required("tried", &R::tried),
      nullable("source", &R::source),
      nullable("error", &R::error),
      required("receivedBytes", &R::receivedBytes),
      required("totalBytes", &R::totalBytes),
      required("attempt", &R::attempt),
      required("attempts", &R::attempts),
      required("phase", &R::phase),
  };
};

}  // namespace host::records
