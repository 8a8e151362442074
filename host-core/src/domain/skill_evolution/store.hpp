#pragma once
// Proposals to create or update a skill, from a session review to the written skill file: two
// tables of the database, every change one guarded UPDATE. Callers hold the HostState lock.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/imports.hpp"
#include "core/records/skill_evolution.hpp"

namespace host::skill_evolution {

using records::SkillEvolutionSuggestion;
using MaybeSuggestion = std::optional<SkillEvolutionSuggestion>;

inline constexpr std::size_t kMaxCandidates = 100;
inline constexpr std::size_t kMaxRequestIds = 100;
inline constexpr std::size_t kMaxIdBytes = 256;
inline constexpr std::size_t kMaxSkillNameBytes = 64;
inline constexpr std::size_t kMaxSummaryChars = 4000;
inline constexpr std::size_t kMaxRationaleChars = 8000;
inline constexpr double kMinConfidence = 0.6;
inline constexpr std::int64_t kLifetimeMs = 604800000;
inline constexpr std::int64_t kDismissalMemoryMs = 86400000;
inline constexpr std::int64_t kRetentionMs = 86400000;
inline constexpr std::int64_t kPendingPerSession = 5;
inline constexpr int kMaintenanceBatch = 100;
// Validation failures begin with it; the request layer answers them as invalid parameters.
inline constexpr std::string_view kInvalidPrefix = "SKILL_EVOLUTION_INVALID: ";

Result<MaybeSuggestion> get_suggestion(db::DbConnection& db, const std::string& id);
Result<MaybeSuggestion> list_for_session(db::DbConnection& db, const std::string& evolution_session_id);
// Pending or starting suggestions of these source sessions, newest first; an overdue pending
// one is left out, a starting one is not.
Result<std::vector<SkillEvolutionSuggestion>> list_visible(db::DbConnection& db, const std::vector<std::string>& ids,
                                                           std::int64_t now);

Result<records::SkillEvolutionIngestResult> ingest(db::DbConnection& db, std::string_view source_session_id,
                                                   std::string_view attempt_id, std::optional<std::int64_t> review_score,
                                                   const std::vector<std::string>& source_request_ids,
                                                   const std::vector<records::SuggestionCandidate>& candidates,
                                                   std::int64_t now);

// The transitions: the updated row, or nothing when the guard did not hold.
Result<MaybeSuggestion> claim(db::DbConnection& db, const std::string& id, const std::optional<std::string>& skill_file_hash,
                              std::int64_t now);
Result<MaybeSuggestion> bind_session(db::DbConnection& db, const std::string& id, const std::string& evolution_session_id,
                                     const std::optional<std::string>& evolution_turn_id, std::int64_t now);
Result<MaybeSuggestion> record_write(db::DbConnection& db, const std::string& id, const std::string& written_file_hash,
                                     std::int64_t now);
// The row whether or not the guard held; nothing only for an unknown id.
Result<MaybeSuggestion> set_turn(db::DbConnection& db, const std::string& id, const std::string& evolution_turn_id,
                                 std::int64_t now);
Result<MaybeSuggestion> release(db::DbConnection& db, const std::string& id, const std::string& reason, std::int64_t now);
Result<MaybeSuggestion> set_status(db::DbConnection& db, const std::string& id, const std::vector<std::string>& allowed,
                                   std::string_view new_status, const std::optional<std::string>& reason,
                                   std::int64_t now);

Result<records::SkillEvolutionMaintainResult> maintain(db::DbConnection& db, std::int64_t now);
Result<records::SkillEvolutionRecoverResult> recover(db::DbConnection& db);

nlohmann::json write_suggestion_json(const SkillEvolutionSuggestion& suggestion);
nlohmann::json write_ingest_result_json(const records::SkillEvolutionIngestResult& result);
nlohmann::json write_maintain_result_json(const records::SkillEvolutionMaintainResult& result);
nlohmann::json write_recover_result_json(const records::SkillEvolutionRecoverResult& result);

}  // namespace host::skill_evolution
