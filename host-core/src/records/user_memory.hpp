/*
 * Describes two stored JSON records, the memory switches and the list of memory suggestions, and
 * declares a parser for each. The structs hold the values, and the RecordTraits specializations
 * give the codec their JSON names and tell it which members are required, optional or defaulted.
 * SuggestionStore nests MemorySuggestion, so the traits of the suggestion come before those of the
 * store.
 */
#pragma once
// The two files of the user's memory: the three memory switches, and the store of memory
// suggestions a session proposed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/codec.hpp"

namespace host::records {

struct UserMemorySettings {
  bool globalEnabled = true;
  bool projectEnabled = true;
  bool suggestionsEnabled = false;
  friend bool operator==(const UserMemorySettings&, const UserMemorySettings&) = default;
};

// The third argument of each entry repeats the member initializer in the struct. Change both
// together, or settings built in code and settings read from a file that lacks the key would start
// from different values.
template <>
struct RecordTraits<UserMemorySettings> {
  using R = UserMemorySettings;
  static constexpr std::string_view name = "UserMemorySettings";
  static inline const auto fields = std::tuple{
      defaulted("globalEnabled", &R::globalEnabled, true),
      defaulted("projectEnabled", &R::projectEnabled, true),
      defaulted("suggestionsEnabled", &R::suggestionsEnabled, false),
  };
};

struct MemorySuggestion {
  std::string id;
  std::string sessionId;
  std::optional<std::string> turnId;
  // Scope, status and mode are plain text, so this record does not limit them to a set of words;
  // code that branches on them needs a path for a value it does not know.
  std::string scope;
  std::optional<std::string> projectId;
  std::string name;
  std::string content;
  std::optional<std::string> reuse;
  std::optional<std::string> mode;
  std::string status;
  std::string sourceSignature;
  std::optional<std::string> modelKey;
  // Times are held as text, and no format is checked by this type.
  std::string createdAt;
  std::optional<std::string> resolvedAt;
  friend bool operator==(const MemorySuggestion&, const MemorySuggestion&) = default;
};

// An entry marked optional must point at a std::optional member, so that a missing value stays
// distinct from an empty string. Making a required entry out of an optional one would refuse
// stored suggestions that lack it.
template <>
struct RecordTraits<MemorySuggestion> {
  using R = MemorySuggestion;
  static constexpr std::string_view name = "MemorySuggestion";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("sessionId", &R::sessionId),
      optional("turnId", &R::turnId, may_end),
      required("scope", &R::scope),
      optional("projectId", &R::projectId, may_end),
      required("name", &R::name),
      required("content", &R::content),
      optional("reuse", &R::reuse, may_end),
      optional("mode", &R::mode, may_end),
      required("status", &R::status),
      required("sourceSignature", &R::sourceSignature),
      optional("modelKey", &R::modelKey, may_end),
      required("createdAt", &R::createdAt),
      optional("resolvedAt", &R::resolvedAt, may_end),
  };
};

struct SuggestionStore {
  std::uint32_t version = 0;
  std::vector<MemorySuggestion> suggestions;
  friend bool operator==(const SuggestionStore&, const SuggestionStore&) = default;
};

// Both members have defaults, so a store without them reads as version 0 with no suggestions, the
// same as a default-constructed SuggestionStore.
template <>
struct RecordTraits<SuggestionStore> {
  using R = SuggestionStore;
  static constexpr std::string_view name = "SuggestionStore";
  static inline const auto fields = std::tuple{
      defaulted("version", &R::version, std::uint32_t{0}),
      defaulted("suggestions", &R::suggestions, std::vector<MemorySuggestion>{}),
  };
};

// The file's bytes as a record; failures end in " at line L column C".
FromValue<UserMemorySettings> parse_user_memory_settings(std::string_view bytes);
FromValue<SuggestionStore> parse_suggestion_store(std::string_view bytes);

}  // namespace host::records
