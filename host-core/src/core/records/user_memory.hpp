/*
 * Covers both stored memory files and the records that describe memory to the shell. The file
 * records decode leniently at the top level, since their keys have defaults, but a suggestion
 * inside the store must have its required members. The listing records build on each other: scope
 * summaries make up an overview, and a clear result carries a whole overview beside its counts.
 * Field tables drive the conversions, and the two parsers at the end are the entry points for file
 * bytes.
 */
#pragma once
// The two files of the user's memory: the three memory switches, and the store of memory
// suggestions a session proposed.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/imports.hpp"  // MemorySuggestionInput

namespace host::records {

// The defaults stand both here and in the field table and must be changed together. Otherwise a
// settings object built in code would differ from one decoded from a file that lacks the key.
struct UserMemorySettings {
  bool globalEnabled = true;
  bool projectEnabled = true;
  bool suggestionsEnabled = false;
  friend bool operator==(const UserMemorySettings&, const UserMemorySettings&) = default;
};

template <>
struct RecordTraits<UserMemorySettings> {
  using R = UserMemorySettings;
  static constexpr std::string_view name = "UserMemorySettings";
  // An empty object {} decodes to true, true, false, and {"projectEnabled": false} switches off
  // just that one and leaves the others at their defaults.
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
  std::string scope;
  // Nothing here ties this to the scope text, so a decoded suggestion may name a project scope
  // without an id; code that uses the id must check for it.
  std::optional<std::string> projectId;
  std::string name;
  std::string content;
  std::optional<std::string> reuse;
  std::optional<std::string> mode;
  std::string status;
  std::string sourceSignature;
  std::optional<std::string> modelKey;
  // Times are text in this record, so comparing them as members compares characters, not instants.
  std::string createdAt;
  std::optional<std::string> resolvedAt;
  friend bool operator==(const MemorySuggestion&, const MemorySuggestion&) = default;
};

template <>
struct RecordTraits<MemorySuggestion> {
  using R = MemorySuggestion;
  static constexpr std::string_view name = "MemorySuggestion";
  // One suggestion that lacks a required key, such as its status, fails to decode, and the list
  // holding it cannot be decoded either.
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
  // The number is stored but not compared with a supported version here; a caller that cares must
  // check it after parsing.
  std::uint32_t version = 0;
  std::vector<MemorySuggestion> suggestions;
  friend bool operator==(const SuggestionStore&, const SuggestionStore&) = default;
};

template <>
struct RecordTraits<SuggestionStore> {
  using R = SuggestionStore;
  static constexpr std::string_view name = "SuggestionStore";
  // {} yields version 0 and no suggestions, equal to a default-built store. The default is spelled
  // as std::uint32_t{0} so that its type matches the member; a plain 0 would be an int.
  static inline const auto fields = std::tuple{
      defaulted("version", &R::version, std::uint32_t{0}),
      defaulted("suggestions", &R::suggestions, std::vector<MemorySuggestion>{}),
  };
};

// One note file of a scope as the shell lists it.
struct MemoryNote {
  std::string name;
  std::string title;
  std::uint64_t bytes = 0;
  std::optional<std::string> updatedAt;  friend bool operator==(const MemoryNote&, const MemoryNote&) = default;
};

template <>
struct RecordTraits<MemoryNote> {
  using R = MemoryNote;
  static constexpr std::string_view name = "MemoryNote";
  // A note without a known time still has its updatedAt key, with null as the value.
  static inline const auto fields = std::tuple{
      required("name", &R::name),
      required("title", &R::title),
      required("bytes", &R::bytes),
      nullable("updatedAt", &R::updatedAt),
  };
};

// One scope of the memory overview.
struct MemoryScopeSummary {
  std::string scope;
  std::optional<std::string> projectId;
  std::optional<std::string> projectPath;
  std::string title;
  std::string rootPath;
  std::uint64_t fileCount = 0;
  std::uint64_t directoryCount = 0;
  std::uint64_t sizeBytes = 0;
  std::optional<std::string> updatedAt;  friend bool operator==(const MemoryScopeSummary&, const MemoryScopeSummary&) = default;
};

template <>
struct RecordTraits<MemoryScopeSummary> {
  using R = MemoryScopeSummary;
  static constexpr std::string_view name = "MemoryScopeSummary";
  // The two kinds of absence differ on purpose in the JSON: a summary without a project omits
  // projectId and projectPath, but one without a time writes "updatedAt": null. Swapping the two
  // entry kinds changes what the shell sees.
  static inline const auto fields = std::tuple{
      required("scope", &R::scope),
      optional("projectId", &R::projectId),
      optional("projectPath", &R::projectPath),
      required("title", &R::title),
      required("rootPath", &R::rootPath),
      required("fileCount", &R::fileCount),
      required("directoryCount", &R::directoryCount),
      required("sizeBytes", &R::sizeBytes),
      nullable("updatedAt", &R::updatedAt),
  };
};

struct MemoryOverview {
  std::vector<MemoryScopeSummary> scopes;
  // Held by value, so an overview has a global summary even when there are no projects; a
  // default-built one has empty texts and zero counts.
  MemoryScopeSummary global;
  std::vector<MemoryScopeSummary> projects;
  std::string updatedAt;
  // Takes part in equality like the other members, so two overviews with the same scopes but
  // different revisions are unequal.
  std::string revision;  friend bool operator==(const MemoryOverview&, const MemoryOverview&) = default;
};

template <>
struct RecordTraits<MemoryOverview> {
  using R = MemoryOverview;
  static constexpr std::string_view name = "MemoryOverview";
  static inline const auto fields = std::tuple{
      required("scopes", &R::scopes),
      required("global", &R::global),
      required("projects", &R::projects),
      required("updatedAt", &R::updatedAt),
      required("revision", &R::revision),
  };
};

// What a clear emptied: the global scope, or a project scope with its id as received (or null).
struct MemoryClearTarget {
  std::string scope;
  // Three states are needed because a missing id and a null id mean different things: not given
  // leaves the key out, null writes "projectId": null, and a value writes the id. A plain optional
  // could not keep the first two apart.
  Tristate<std::string> projectId;  // not given for the global scope
  friend bool operator==(const MemoryClearTarget&, const MemoryClearTarget&) = default;
};

template <>
struct RecordTraits<MemoryClearTarget> {
  using R = MemoryClearTarget;
  static constexpr std::string_view name = "MemoryClearTarget";
  static inline const auto fields = std::tuple{
      required("scope", &R::scope),
      optional("projectId", &R::projectId),
  };
};

// The counts are reported separately from the snapshot and are not derived from it here, so a
// clear that removed nothing still returns zeros with a full overview.
struct MemoryClearResult {
  MemoryClearTarget target;
  std::uint64_t removedFileCount = 0;
  std::uint64_t removedDirectoryCount = 0;
  MemoryOverview snapshot;  friend bool operator==(const MemoryClearResult&, const MemoryClearResult&) = default;
};

template <>
struct RecordTraits<MemoryClearResult> {
  using R = MemoryClearResult;
  static constexpr std::string_view name = "MemoryClearResult";
  static inline const auto fields = std::tuple{
      required("target", &R::target),
      required("removedFileCount", &R::removedFileCount),
      required("removedDirectoryCount", &R::removedDirectoryCount),
      required("snapshot", &R::snapshot),
  };
};

// The file's bytes as a record; failures end in " at line L column C".
FromValue<UserMemorySettings> parse_user_memory_settings(std::string_view bytes);
// The result must be checked before its store is used. Empty input is not the same as {}: it is
// not a JSON document, so it fails instead of giving the defaults.
FromValue<SuggestionStore> parse_suggestion_store(std::string_view bytes);

}  // namespace host::records
