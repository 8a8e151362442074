/*
 * Wraps suggestions in a named JSON object, so that an answer is an object and not a bare value or
 * array. Both wrappers reuse the suggestion's own field table for the nested records, so a change
 * there changes both answers.
 */
#pragma once
// The answers of the skillEvolution.* requests that carry suggestions.
#include <optional>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/skill_evolution.hpp"

namespace host::records {

// {"suggestion": suggestion or null}
struct SuggestionAnswer {
  std::optional<SkillEvolutionSuggestion> suggestion;
};

// No suggestions is an empty array under the key, where the single answer uses null.
struct SuggestionListAnswer {
  std::vector<SkillEvolutionSuggestion> suggestions;
};

template <>
struct RecordTraits<SuggestionAnswer> {
  using R = SuggestionAnswer;
  static constexpr std::string_view name = "SuggestionAnswer";
  static inline const auto fields = std::tuple{nullable("suggestion", &R::suggestion)};
};

template <>
struct RecordTraits<SuggestionListAnswer> {
  using R = SuggestionListAnswer;
  static constexpr std::string_view name = "SuggestionListAnswer";
  static inline const auto fields = std::tuple{required("suggestions", &R::suggestions)};
};

}  // namespace host::records
