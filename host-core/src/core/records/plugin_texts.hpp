/*
 * Holds the optional texts and panel settings with which a plug-in describes itself, each with a
 * RecordTraits specialisation for the codec. Every member is a std::optional listed as an optional
 * entry, so a plug-in may give any subset and an unset value stays distinct from an empty text,
 * zero or false.
 */
#pragma once
// How a plug-in presents itself: display texts per locale, catalog guides per locale, and
// its panel.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/records/codec.hpp"

namespace host::records {

struct PluginDisplayI18n {
  // A locale may translate just some texts, for example the name without the description, so a
  // reader needs a fallback per member and not per locale.
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> safetyNotes;
  friend bool operator==(const PluginDisplayI18n&, const PluginDisplayI18n&) = default;
};

template <>
struct RecordTraits<PluginDisplayI18n> {
  using R = PluginDisplayI18n;
  static constexpr std::string_view name = "PluginDisplayI18n";
  static inline const auto fields = std::tuple{
      optional("name", &R::name, may_end),
      optional("description", &R::description, may_end),
      optional("safetyNotes", &R::safetyNotes, may_end),
  };
};

using DisplayTexts = std::map<std::string, PluginDisplayI18n>;

struct PluginUiMeta {
  std::optional<std::string> panel;
  // Unsigned, so a negative size can't be held; unset means that the plug-in gave no size, which
  // differs from 0.
  std::optional<std::uint32_t> width;
  std::optional<std::uint32_t> height;
  // Kept as raw JSON, so code that shows it has to check what kind of value it holds.
  std::optional<Json> title;
  std::optional<std::string> shape;
  // Three states: unset, false and true. Use value_or or has_value, because testing the optional
  // directly treats a stored false as set.
  std::optional<bool> alwaysOnTop;
  std::optional<bool> resizable;
  friend bool operator==(const PluginUiMeta&, const PluginUiMeta&) = default;
};

template <>
struct RecordTraits<PluginUiMeta> {
  using R = PluginUiMeta;
  static constexpr std::string_view name = "PluginUiMeta";
  // The last three entries pass may_end and the first four don't, so the groups are not handled
  // alike; keep the argument when moving or copying an entry.
  static inline const auto fields = std::tuple{
      optional("panel", &R::panel),
      optional("width", &R::width),
      optional("height", &R::height),
      optional("title", &R::title),
      optional("shape", &R::shape, may_end),
      optional("alwaysOnTop", &R::alwaysOnTop, may_end),
      optional("resizable", &R::resizable, may_end),
  };
};

struct MarketEntryDocs {
  std::optional<std::string> intro;
  std::optional<std::string> install;
  std::optional<std::string> usage;
  friend bool operator==(const MarketEntryDocs&, const MarketEntryDocs&) = default;
};

template <>
struct RecordTraits<MarketEntryDocs> {
  using R = MarketEntryDocs;
  static constexpr std::string_view name = "MarketEntryDocs";
  static inline const auto fields = std::tuple{
      optional("intro", &R::intro, may_end),
      optional("install", &R::install, may_end),
      optional("usage", &R::usage, may_end),
  };
};

}  // namespace host::records
