/*
 * Defines the suggestion record and three result records, each with a table from JSON keys to
 * members that the codec walks. The suggestion is the only one with nullable entries; the results
 * consist of counts, a flag and id lists that start at zero, false or empty. No rule between
 * members is enforced here, so a count and the list beside it agree only if the producer makes
 * them agree.
 */
#pragma once
// Skill-evolution suggestions as the shell sees them, and the results of ingest, maintenance
// and recovery. Every member is written; an absent value is null.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/enumerations.hpp"

namespace host::records {

struct SkillEvolutionSuggestion {
  std::string id;
  std::string skillName;
  // An enum, unlike the free-text status below, so its JSON form comes from the enumeration
  // support rather than from a plain string. A record built without setting it says create.
  SuggestionAction action = SuggestionAction::create;
  std::string summary;
  std::optional<std::string> rationale;
  // As a double it makes the defaulted equality exact: two values that differ by rounding make the
  // records unequal, and a NaN makes a record unequal even to itself.
  double confidence = 0;
  std::string sourceSessionId;
  std::string attemptId;
  std::vector<std::string> sourceRequestIds;
  // Empty means there is no score, which is not the same as a score of 0; test for a value before
  // comparing.
  std::optional<std::int64_t> reviewScore;
  std::optional<std::string> skillFileHash;
  std::optional<std::string> writtenFileHash;
  std::string status;
  std::optional<std::string> reason;
  std::optional<std::string> evolutionSessionId;
  std::optional<std::string> evolutionTurnId;
  std::int64_t createdAt = 0;
  std::int64_t updatedAt = 0;
  std::int64_t expiresAt = 0;
  friend bool operator==(const SkillEvolutionSuggestion&, const SkillEvolutionSuggestion&) = default;
};

template <>
struct RecordTraits<SkillEvolutionSuggestion> {
  using R = SkillEvolutionSuggestion;
  static constexpr std::string_view name = "SkillEvolutionSuggestion";
  // A member added to the struct also needs an entry here. Without one it still takes part in
  // equality but does not reach the JSON, so a record could differ from its own round trip.
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("skillName", &R::skillName),
      required("action", &R::action),
      required("summary", &R::summary),
      nullable("rationale", &R::rationale),
      required("confidence", &R::confidence),
      required("sourceSessionId", &R::sourceSessionId),
      required("attemptId", &R::attemptId),
      required("sourceRequestIds", &R::sourceRequestIds),
      nullable("reviewScore", &R::reviewScore),
      nullable("skillFileHash", &R::skillFileHash),
      nullable("writtenFileHash", &R::writtenFileHash),
      required("status", &R::status),
      nullable("reason", &R::reason),
      nullable("evolutionSessionId", &R::evolutionSessionId),
      nullable("evolutionTurnId", &R::evolutionTurnId),
      required("createdAt", &R::createdAt),
      required("updatedAt", &R::updatedAt),
      required("expiresAt", &R::expiresAt),
  };
};

struct SkillEvolutionIngestResult {
  std::uint64_t inserted = 0;
  std::uint64_t skipped = 0;
  // Separate from the skipped count: a result can hold skipped = 2 with duplicate false, so
  // neither can be derived from the other.
  bool duplicate = false;
  // Vector equality depends on order, so the same ids in another order make two results unequal.
  std::vector<std::string> changedSessionIds;
  friend bool operator==(const SkillEvolutionIngestResult&, const SkillEvolutionIngestResult&) = default;
};

template <>
struct RecordTraits<SkillEvolutionIngestResult> {
  using R = SkillEvolutionIngestResult;
  static constexpr std::string_view name = "SkillEvolutionIngestResult";
  static inline const auto fields = std::tuple{
      required("inserted", &R::inserted),
      required("skipped", &R::skipped),
      required("duplicate", &R::duplicate),
      required("changedSessionIds", &R::changedSessionIds),
  };
};

struct SkillEvolutionMaintainResult {
  std::vector<std::string> expiredSessionIds;
  std::uint64_t removedSuggestions = 0;
  std::uint64_t removedAttempts = 0;
  friend bool operator==(const SkillEvolutionMaintainResult&, const SkillEvolutionMaintainResult&) = default;
};

template <>
struct RecordTraits<SkillEvolutionMaintainResult> {
  using R = SkillEvolutionMaintainResult;
  static constexpr std::string_view name = "SkillEvolutionMaintainResult";
  // All entries are required, so a run that removed nothing is still written in full, with an
  // empty list and two zeros.
  static inline const auto fields = std::tuple{
      required("expiredSessionIds", &R::expiredSessionIds),
      required("removedSuggestions", &R::removedSuggestions),
      required("removedAttempts", &R::removedAttempts),
  };
};

// Both members are lists without separate counts; a recovery that found nothing is two empty lists
// rather than an absent result.
struct SkillEvolutionRecoverResult {
  std::vector<std::string> evolutionSessionIds;
  std::vector<std::string> reverted;
  friend bool operator==(const SkillEvolutionRecoverResult&, const SkillEvolutionRecoverResult&) = default;
};

template <>
struct RecordTraits<SkillEvolutionRecoverResult> {
  using R = SkillEvolutionRecoverResult;
  static constexpr std::string_view name = "SkillEvolutionRecoverResult";
  static inline const auto fields = std::tuple{
      required("evolutionSessionIds", &R::evolutionSessionIds),
      required("reverted", &R::reverted),
  };
};

}  // namespace host::records
