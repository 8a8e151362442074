/*
 * Declares plain value structs and, beside each, a RecordTraits specialisation whose field table
 * ties JSON member names to struct members. The shared codec walks these tables to read and write
 * the records, so nothing here parses or prints by itself. Each table entry also says how absence
 * is treated: an error, no value, or a fallback. Records nest by value, as an installed plug-in
 * holds its marketplace origin, pending update and settings, so a nested type has to be complete
 * before the record that holds it.
 */
#pragma once
// Plug-in records: the manifest read from a package, the installed plug-in as the registry
// keeps it, its settings, display texts, panel, marketplace origin, update and yank notices.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/enumerations.hpp"
#include "core/records/market.hpp"
#include "core/records/plugin_texts.hpp"

namespace host::records {

// One choice of a setting. The value is raw JSON, so a number, a boolean and a string keep their
// own types, while the label is plain text.
struct PluginSettingOption {
  std::string label;
  Json value;
  friend bool operator==(const PluginSettingOption&, const PluginSettingOption&) = default;
};

// A specialisation has to be declared before any code that encodes or decodes the type, because
// C++ forbids specialising a template after it was implicitly instantiated for that type.
template <>
struct RecordTraits<PluginSettingOption> {
  using R = PluginSettingOption;
  static constexpr std::string_view name = "PluginSettingOption";
  // Table order is part of the format: members are written in this order, and an array is read by
  // position, so ["A", 1] gives label A and value 1. An entry put in the middle shifts the meaning
  // of those after it.
  static inline const auto fields = std::tuple{
      required("label", &R::label),
      required("value", &R::value),
  };
};

struct PluginSettingDefinition {
  std::string key;
  std::string title;
  std::optional<std::string> description;
  // Free text as far as the record goes, so code that branches on it needs an answer for a kind it
  // does not know.
  std::string type;
  // A default of JSON null stays present (given, no value) and is written as null.
  Tristate<Json> default_value;
  // Stands under the JSON name "enum", a C++ keyword that cannot name a member. An empty list is
  // left out on writing and an absent one reads as empty, so the two cannot be told apart after a
  // round trip.
  std::vector<PluginSettingOption> options;
  std::optional<std::string> command;
  // The same text is the fallback in the field table. Change both together, or a definition built
  // in code and one read without a scope would differ.
  std::string scope = "plugin";
  friend bool operator==(const PluginSettingDefinition&, const PluginSettingDefinition&) = default;
};

template <>
struct RecordTraits<PluginSettingDefinition> {
  using R = PluginSettingDefinition;
  static constexpr std::string_view name = "PluginSettingDefinition";
  static inline const auto fields = std::tuple{
      required("key", &R::key),
      required("title", &R::title),
      optional("description", &R::description),
      required("type", &R::type),
      optional("default", &R::default_value, may_end),
      unwritten_when_default(defaulted("enum", &R::options, std::vector<PluginSettingOption>{})),
      optional("command", &R::command, may_end),
      defaulted("scope", &R::scope, std::string("plugin")),
  };
};

// Where a plug-in came from. Only providerId has to be present; the rest may be none, so check
// each before use.
struct PluginMarketplaceMeta {
  std::string providerId;
  std::optional<std::string> shasum;
  std::optional<std::string> publisherId;
  std::optional<std::string> trust;
  std::optional<MarketProvenance> provenance;
  friend bool operator==(const PluginMarketplaceMeta&, const PluginMarketplaceMeta&) = default;
};

template <>
struct RecordTraits<PluginMarketplaceMeta> {
  using R = PluginMarketplaceMeta;
  static constexpr std::string_view name = "PluginMarketplaceMeta";
  static inline const auto fields = std::tuple{
      required("providerId", &R::providerId),
      optional("shasum", &R::shasum),
      optional("publisherId", &R::publisherId),
      optional("trust", &R::trust, may_end),
      optional("provenance", &R::provenance, may_end),
  };
};

// An update on offer. Version, checksum and address are all required, so an offer that lacks one
// of them does not decode; the changelog may be missing.
struct PluginUpdateInfo {
  std::string version;
  std::optional<std::string> changelog;
  std::string shasum;
  std::string url;
  // Empty when the member is absent, so a missing diff looks the same as a diff with no entries.
  std::vector<std::string> permissionDiff;
  friend bool operator==(const PluginUpdateInfo&, const PluginUpdateInfo&) = default;
};

template <>
struct RecordTraits<PluginUpdateInfo> {
  using R = PluginUpdateInfo;
  static constexpr std::string_view name = "PluginUpdateInfo";
  static inline const auto fields = std::tuple{
      required("version", &R::version),
      optional("changelog", &R::changelog),
      required("shasum", &R::shasum),
      required("url", &R::url),
      defaulted("permissionDiff", &R::permissionDiff, std::vector<std::string>{}),
  };
};

// The reason may be missing, so test whether the notice itself is there, not whether it has a
// reason.
struct PluginYankNotice {
  std::string version;
  std::optional<std::string> reason;
  friend bool operator==(const PluginYankNotice&, const PluginYankNotice&) = default;
};

template <>
struct RecordTraits<PluginYankNotice> {
  using R = PluginYankNotice;
  static constexpr std::string_view name = "PluginYankNotice";
  static inline const auto fields = std::tuple{
      required("version", &R::version),
      optional("reason", &R::reason, may_end),
  };
};

// manifest.json of a plug-in folder; only read, never written.
struct PluginManifest {
  // 0 is only the value of a manifest built in code, as a decoded one must supply the member.
  // Whether a version is supported is not checked by the record.
  std::uint32_t schemaVersion = 0;
  std::string id;
  std::string name;
  std::string version;
  std::string main;
  std::optional<std::string> renderer;
  std::vector<std::string> rendererActions;
  std::vector<std::string> rendererCallMethods;
  std::optional<std::string> description;
  std::optional<DisplayTexts> i18n;
  std::optional<std::string> author;
  std::vector<std::string> permissions;
  // Held as raw JSON, so decoding the manifest says nothing about its shape; the code that reads
  // it has to check. The same goes for fs below.
  std::optional<Json> contributes;
  std::optional<PluginUiMeta> ui;
  std::optional<Json> fs;
  // Three states: true, false and not stated. Code that turns this into a plain bool has to choose
  // what "not stated" means.
  std::optional<bool> enabledByDefault;
  std::vector<std::string> supersedes;
  friend bool operator==(const PluginManifest&, const PluginManifest&) = default;
};

template <>
struct RecordTraits<PluginManifest> {
  using R = PluginManifest;
  using List = std::vector<std::string>;
  static constexpr std::string_view name = "PluginManifest";
  // The first five entries are the whole minimum.
  // {"schemaVersion":1,"id":"a","name":"A","version":"1.0","main":"m.js"} decodes, with empty
  // lists for the defaulted members and none for the optional ones.
  static inline const auto fields = std::tuple{
      required("schemaVersion", &R::schemaVersion),
      required("id", &R::id),
      required("name", &R::name),
      required("version", &R::version),
      required("main", &R::main),
      optional("renderer", &R::renderer, may_end),
      defaulted("rendererActions", &R::rendererActions, List{}),
      defaulted("rendererCallMethods", &R::rendererCallMethods, List{}),
      optional("description", &R::description, may_end),
      optional("i18n", &R::i18n, may_end),
      optional("author", &R::author, may_end),
      defaulted("permissions", &R::permissions, List{}),
      optional("contributes", &R::contributes, may_end),
      optional("ui", &R::ui, may_end),
      optional("fs", &R::fs, may_end),
      optional("enabledByDefault", &R::enabledByDefault, may_end),
      defaulted("supersedes", &R::supersedes, List{}),
  };
};

// An installed plug-in as the registry keeps it. `i18n` comes from the manifest and lives in
// memory only: it is read but never written.
struct PluginSummary {
  std::string id;
  std::string name;
  std::string version;
  bool enabled = false;
  ActivationScope scope;
  std::string source;
  bool bundled = false;
  // Text without a fixed set of values here. It stands apart from enabled and errorMessage, and
  // the record does not keep the three in step; whoever changes one must see to the others.
  std::string status;
  std::optional<std::string> errorMessage;
  std::vector<std::string> permissions;
  std::optional<std::string> path;
  std::vector<std::string> capabilities;
  std::optional<std::string> description;
  std::optional<std::string> author;
  std::optional<std::string> installedAt;
  std::optional<std::string> updatedAt;
  std::optional<PluginMarketplaceMeta> marketplace;
  std::optional<bool> autoUpdate;
  std::optional<PluginUpdateInfo> updateAvailable;
  std::optional<PluginYankNotice> yanked;
  std::optional<PluginUiMeta> ui;
  std::optional<Json> fs;
  std::vector<PluginSettingDefinition> settings;
  std::optional<DisplayTexts> i18n;
  // Compares i18n as well, so a summary with display texts is not equal to itself after being
  // written and read back, because the texts are missing from the copy.
  friend bool operator==(const PluginSummary&, const PluginSummary&) = default;
};

template <>
struct RecordTraits<PluginSummary> {
  using R = PluginSummary;
  using List = std::vector<std::string>;
  static constexpr std::string_view name = "PluginSummary";
  // Absent scope, bundled, capabilities and settings take their fallbacks, but permissions has
  // none: a summary without it is refused, whereas a manifest without it simply asks for an empty
  // list.
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("name", &R::name),
      required("version", &R::version),
      required("enabled", &R::enabled),
      defaulted("scope", &R::scope, ActivationScope{}),
      required("source", &R::source),
      defaulted("bundled", &R::bundled, false),
      required("status", &R::status),
      optional("errorMessage", &R::errorMessage),
      required("permissions", &R::permissions),
      optional("path", &R::path),
      defaulted("capabilities", &R::capabilities, List{}),
      optional("description", &R::description, may_end),
      optional("author", &R::author, may_end),
      optional("installedAt", &R::installedAt, may_end),
      optional("updatedAt", &R::updatedAt, may_end),
      optional("marketplace", &R::marketplace, may_end),
      optional("autoUpdate", &R::autoUpdate, may_end),
      optional("updateAvailable", &R::updateAvailable, may_end),
      optional("yanked", &R::yanked, may_end),
      optional("ui", &R::ui, may_end),
      optional("fs", &R::fs, may_end),
      unwritten_when_default(defaulted("settings", &R::settings, std::vector<PluginSettingDefinition>{})),
      never_written(optional("i18n", &R::i18n, may_end)),
  };
};

// Carries the complete summary by value. The summary's own table still applies when it is nested,
// so its display texts are left out of this answer too.
struct PluginInstallResult {
  PluginSummary plugin;
  bool upgraded = false;
  // Required, so a result with nothing to report holds an empty list and not an absent member.
  std::vector<std::string> permissionDiff;
  friend bool operator==(const PluginInstallResult&, const PluginInstallResult&) = default;
};

template <>
struct RecordTraits<PluginInstallResult> {
  using R = PluginInstallResult;
  static constexpr std::string_view name = "PluginInstallResult";
  static inline const auto fields = std::tuple{
      required("plugin", &R::plugin),
      required("upgraded", &R::upgraded),
      required("permissionDiff", &R::permissionDiff),
  };
};

}  // namespace host::records
