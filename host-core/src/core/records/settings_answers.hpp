#pragma once
// The answer of settings.get, for the reference: the stored app settings document with its
// normalised members made sure of. It is the document itself, not built from this record.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/records/codec.hpp"
#include "core/records/settings_documents.hpp"

namespace host::records {

// Every other member the shell stored stands beside these as it was written.
struct AppSettingsAnswer {
  std::string defaultCommandShell;
  std::int64_t largePasteThreshold = 0;
  SkillEvolutionSetting skillEvolution;
  std::optional<NetworkPolicySetting> networkPolicy;
  std::map<std::string, Json> stored;
};

template <>
struct RecordTraits<AppSettingsAnswer> {
  using R = AppSettingsAnswer;
  static constexpr std::string_view name = "AppSettingsAnswer";
  static constexpr auto catch_all = &R::stored;
  static inline const auto fields = std::tuple{
      required("defaultCommandShell", &R::defaultCommandShell),
      required("largePasteThreshold", &R::largePasteThreshold),
      required("skillEvolution", &R::skillEvolution),
      optional("networkPolicy", &R::networkPolicy),
  };
};

}  // namespace host::records
