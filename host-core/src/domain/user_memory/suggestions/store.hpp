#pragma once
// Memory suggestions: notes a session proposed, kept in "memory-suggestions.v1.json" until the
// user accepts (the note is written) or dismisses them. Admission limits and de-duplicates;
// pruning keeps resolved ones 30 days and the file at 200 entries.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/user_memory.hpp"
#include "domain/user_memory/overview.hpp"

namespace host::user_memory {

inline constexpr std::string_view kSuggestionFile = "memory-suggestions.v1.json";
inline constexpr std::size_t kMaxPendingSuggestions = 30;
inline constexpr std::size_t kMaxStoredSuggestions = 200;
inline constexpr std::size_t kMaxSuggestionContentBytes = 4096;
inline constexpr std::size_t kMaxReuseBytes = 512;
inline constexpr std::int64_t kResolvedRetentionMs = 2592000000;

// Version 1 and no suggestions when the file does not exist.
Result<records::SuggestionStore> load_suggestion_store(const std::string& data_dir, fs::Filesystem& fs = fs::real());
Status save_suggestion_store(const std::string& data_dir, const records::SuggestionStore& store,
                             fs::Filesystem& fs = fs::real());

// The new suggestion, or nothing when the proposal is not admitted (not a failure).
Result<std::vector<records::MemorySuggestion>> save_memory_suggestions(const std::string& data_dir,
                                                                       const records::UserMemorySettings& settings,
                                                                       const records::MemorySuggestionInput& input,
                                                                       fs::Filesystem& fs = fs::real());

// Pending first, each group newest first; never writes.
Result<std::vector<records::MemorySuggestion>> list_memory_suggestions(const std::string& data_dir,
                                                                       const std::optional<std::string>& status,
                                                                       fs::Filesystem& fs = fs::real());

struct ResolvedSuggestion {
  records::MemorySuggestion suggestion;
  std::optional<records::MemoryOverview> snapshot;  // after an accepted note was written
};

// "accepted" writes the note, "dismissed" only marks it; a suggestion no longer pending comes
// back unchanged.
Result<ResolvedSuggestion> resolve_memory_suggestion(const std::string& data_dir, std::string_view id,
                                                     std::string_view status,
                                                     const std::vector<MemoryProjectRef>& projects,
                                                     fs::Filesystem& fs = fs::real());

void prune_suggestion_store(records::SuggestionStore& store, std::int64_t now_ms);
std::string now_rfc3339();

}  // namespace host::user_memory
