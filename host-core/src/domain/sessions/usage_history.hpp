#pragma once
// Token usage of completed turns summed per local day, ISO week or month, every period of
// the range listed (zeros where no turn ended), with the range's totals.
#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"

namespace host::sessions {

struct UsageBucket {
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t cacheReadTokens = 0;
  std::int64_t cacheWriteTokens = 0;
  std::int64_t reasoningTokens = 0;
  std::int64_t turnCount = 0;
  std::int64_t timestamp = 0;
};

// "week" and "month" select those; anything else (or none) is "day". Dates that are
// absent, not above 0 or out of range take their defaults; a start after the end is swapped.
Result<nlohmann::json> get_usage_history(db::DbConnection& db, const std::optional<std::string>& bucket,
                                         std::optional<std::int64_t> start, std::optional<std::int64_t> end);

}  // namespace host::sessions
