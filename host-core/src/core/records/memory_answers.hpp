/*
 * Gives each answer a struct of its own and a RecordTraits table that names its JSON members. The
 * note, suggestion, settings and overview types come from user_memory.hpp and are nested whole, so
 * a change to one of those shows in each answer that holds it. The tables treat empty values in
 * two ways, nullable and optional, and the choice is part of the answer's shape. No logic runs
 * here: counts, flags and lists that belong together are kept in step by whoever fills the struct.
 */
#pragma once
// The answers of the userMemory.* and memorySuggestions.* requests.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/user_memory.hpp"

namespace host::records {

struct MemorySettingsAnswer {
  UserMemorySettings settings;
  std::string revision;
  friend bool operator==(const MemorySettingsAnswer&, const MemorySettingsAnswer&) = default;
};

template <>
struct RecordTraits<MemorySettingsAnswer> {
  using R = MemorySettingsAnswer;
  static constexpr std::string_view name = "MemorySettingsAnswer";
  static inline const auto fields = std::tuple{
      required("settings", &R::settings),
      required("revision", &R::revision),
  };
};

// The memory text a turn starts with, and the roots it was read from (null when off).
struct MemoryContextAnswer {
  std::optional<std::string> text;
  std::string revision;
  // Both switches start as true while both roots start empty. A default-made answer therefore says
  // "on" with no root, so the flags and the roots have to be set together: a scope that is off
  // needs its flag set to false as well as its root left empty.
  bool globalEnabled = true;
  bool projectEnabled = true;
  std::optional<std::string> globalRoot;
  std::optional<std::string> projectRoot;
  friend bool operator==(const MemoryContextAnswer&, const MemoryContextAnswer&) = default;
};

template <>
struct RecordTraits<MemoryContextAnswer> {
  using R = MemoryContextAnswer;
  static constexpr std::string_view name = "MemoryContextAnswer";
  // The text and the two roots are nullable, so an empty one still has a place in the answer as
  // null. The flags are required and tell a scope that is off from one that is on.
  static inline const auto fields = std::tuple{
      nullable("text", &R::text),
      required("revision", &R::revision),
      required("globalEnabled", &R::globalEnabled),
      required("projectEnabled", &R::projectEnabled),
      nullable("globalRoot", &R::globalRoot),
      nullable("projectRoot", &R::projectRoot),
  };
};

// A single text wrapped in a record, so the answer is an object such as {"rootPath": "..."} and
// can gain members later without changing its outer form.
struct MemoryRootAnswer {
  std::string rootPath;
  friend bool operator==(const MemoryRootAnswer&, const MemoryRootAnswer&) = default;
};

template <>
struct RecordTraits<MemoryRootAnswer> {
  using R = MemoryRootAnswer;
  static constexpr std::string_view name = "MemoryRootAnswer";
  static inline const auto fields = std::tuple{
      required("rootPath", &R::rootPath),
  };
};

struct MemoryNotesAnswer {
  std::string scope;
  // Null when the answer has no project id. The scope is a separate text, and nothing here checks
  // that the two fit together.
  std::optional<std::string> projectId;
  std::string rootPath;
  std::vector<MemoryNote> notes;
  friend bool operator==(const MemoryNotesAnswer&, const MemoryNotesAnswer&) = default;
};

template <>
struct RecordTraits<MemoryNotesAnswer> {
  using R = MemoryNotesAnswer;
  static constexpr std::string_view name = "MemoryNotesAnswer";
  static inline const auto fields = std::tuple{
      required("scope", &R::scope),
      nullable("projectId", &R::projectId),
      required("rootPath", &R::rootPath),
      required("notes", &R::notes),
  };
};

struct MemoryNoteAnswer {
  // Pairs one note with its content; the list answer above has no content member next to its
  // notes.
  MemoryNote note;
  std::string content;
  friend bool operator==(const MemoryNoteAnswer&, const MemoryNoteAnswer&) = default;
};

template <>
struct RecordTraits<MemoryNoteAnswer> {
  using R = MemoryNoteAnswer;
  static constexpr std::string_view name = "MemoryNoteAnswer";
  static inline const auto fields = std::tuple{
      required("note", &R::note),
      required("content", &R::content),
  };
};

// A change to the notes: the saved note (none for a deletion) and the overview after it.
struct MemoryNoteChanged {
  std::optional<MemoryNote> note;
  MemoryOverview snapshot;
  friend bool operator==(const MemoryNoteChanged&, const MemoryNoteChanged&) = default;
};

template <>
struct RecordTraits<MemoryNoteChanged> {
  using R = MemoryNoteChanged;
  static constexpr std::string_view name = "MemoryNoteChanged";
  // note is optional here, while the snapshot of MemorySuggestionResolved is nullable. Swapping
  // one helper for the other would change how the empty case looks to the reader of the answer.
  static inline const auto fields = std::tuple{
      optional("note", &R::note),
      required("snapshot", &R::snapshot),
  };
};

struct MemorySuggestionsAnswer {
  std::vector<MemorySuggestion> suggestions;
  friend bool operator==(const MemorySuggestionsAnswer&, const MemorySuggestionsAnswer&) = default;
};

template <>
struct RecordTraits<MemorySuggestionsAnswer> {
  using R = MemorySuggestionsAnswer;
  static constexpr std::string_view name = "MemorySuggestionsAnswer";
  static inline const auto fields = std::tuple{
      required("suggestions", &R::suggestions),
  };
};

struct MemorySuggestionsSaved {
  // A count held apart from the list below. Nothing here sets it from suggestions.size() or
  // compares the two, so a reader should not take one for the other.
  std::uint64_t saved = 0;
  std::vector<MemorySuggestion> suggestions;
  friend bool operator==(const MemorySuggestionsSaved&, const MemorySuggestionsSaved&) = default;
};

template <>
struct RecordTraits<MemorySuggestionsSaved> {
  using R = MemorySuggestionsSaved;
  static constexpr std::string_view name = "MemorySuggestionsSaved";
  static inline const auto fields = std::tuple{
      required("saved", &R::saved),
      required("suggestions", &R::suggestions),
  };
};

// A resolved suggestion; the overview is null unless an accepted one wrote a note.
struct MemorySuggestionResolved {
  MemorySuggestion suggestion;
  // Empty by default, so code that resolves a suggestion without writing a note can leave it
  // alone; code that writes one has to fill it in.
  std::optional<MemoryOverview> snapshot;
  friend bool operator==(const MemorySuggestionResolved&, const MemorySuggestionResolved&) = default;
};

template <>
struct RecordTraits<MemorySuggestionResolved> {
  using R = MemorySuggestionResolved;
  static constexpr std::string_view name = "MemorySuggestionResolved";
  static inline const auto fields = std::tuple{
      required("suggestion", &R::suggestion),
      nullable("snapshot", &R::snapshot),
  };
};

}  // namespace host::records
