/*
 * Holds the built-in setting values as member initialisers, so a default-constructed struct
 * already carries them, and pairs each struct with the table that names its JSON members.
 * DefaultSettings nests the compaction and skill evolution parts; the network policy and the recap
 * preferences stand apart from it. There is no validation here: ranges and mode names are left to
 * the code that fills the structs.
 */
#pragma once
// The fixed parts of the settings documents: the built-in defaults, the network policy and
// skill evolution members as normalisation writes them, and the recap preferences.
#include <cstdint>
#include <optional>
#include <string>

#include "core/records/codec.hpp"

namespace host::records {

// Both token amounts are signed 64-bit numbers that nothing here bounds or compares; the defaults
// keep 20000 recent tokens and reserve 16384.
struct ContextCompactionSetting {
  bool enabled = true;
  std::int64_t keepRecentTokens = 20000;
  std::int64_t reserveTokens = 16384;
  friend bool operator==(const ContextCompactionSetting&, const ContextCompactionSetting&) = default;
};

struct SkillEvolutionSetting {
  bool enabled = true;
  friend bool operator==(const SkillEvolutionSetting&, const SkillEvolutionSetting&) = default;
};

// The acknowledgement is written only once it is given.
struct NetworkPolicySetting {
  std::string mode = "relaxed";
  bool insecureNoticeAcknowledged = false;
};

// The document handed out when nothing is stored.
struct DefaultSettings {
  // Takes its values from the nested struct's own initialisers, so changing a default there
  // changes this document as well.
  ContextCompactionSetting contextCompaction;
  std::string defaultCommandShell;
  std::string defaultMode = "agent";
  bool enterToSend = true;
  std::int64_t largePasteThreshold = 0;
  bool onboardingDismissed = false;
  SkillEvolutionSetting skillEvolution;
  std::string theme = "light";
};

struct RecapPreferences {
  bool enabled = true;
  // nullopt is the meaningful choice of the default model, not an error, so it is written as null
  // and the member stays visible.
  std::optional<std::string> modelKey;  // null: the default model
};

template <>
struct RecordTraits<ContextCompactionSetting> {
  using R = ContextCompactionSetting;
  static constexpr std::string_view name = "ContextCompactionSetting";
  static inline const auto fields = std::tuple{
      required("enabled", &R::enabled),
      required("keepRecentTokens", &R::keepRecentTokens),
      required("reserveTokens", &R::reserveTokens),
  };
};

template <>
struct RecordTraits<SkillEvolutionSetting> {
  using R = SkillEvolutionSetting;
  static constexpr std::string_view name = "SkillEvolutionSetting";
  static inline const auto fields = std::tuple{required("enabled", &R::enabled)};
};

// The fallback false must match the struct's initialiser, because omission stands for it: an
// unacknowledged policy is written as {"mode":"relaxed"} and reads back as false, while an
// acknowledged one carries the extra member.
template <>
struct RecordTraits<NetworkPolicySetting> {
  using R = NetworkPolicySetting;
  static constexpr std::string_view name = "NetworkPolicySetting";
  static inline const auto fields = std::tuple{
      required("mode", &R::mode),
      unwritten_when_default(defaulted("insecureNoticeAcknowledged", &R::insecureNoticeAcknowledged, false)),
  };
};

// Every member is required, so the document is complete, with none left out for holding a default.
// It has no "networkPolicy" member, so a document made from it carries no policy at all, not a
// relaxed one.
template <>
struct RecordTraits<DefaultSettings> {
  using R = DefaultSettings;
  static constexpr std::string_view name = "DefaultSettings";
  static inline const auto fields = std::tuple{
      required("contextCompaction", &R::contextCompaction),
      required("defaultCommandShell", &R::defaultCommandShell),
      required("defaultMode", &R::defaultMode),
      required("enterToSend", &R::enterToSend),
      required("largePasteThreshold", &R::largePasteThreshold),
      required("onboardingDismissed", &R::onboardingDismissed),
      required("skillEvolution", &R::skillEvolution),
      required("theme", &R::theme),
  };
};

template <>
struct RecordTraits<RecapPreferences> {
  using R = RecapPreferences;
  static constexpr std::string_view name = "RecapPreferences";
  static inline const auto fields = std::tuple{
      required("enabled", &R::enabled),
      nullable("modelKey", &R::modelKey),
  };
};

}  // namespace host::records
