/*
 * Holds the counts of a usage report at two levels, a list of periods and one overall sum, and
 * maps them to JSON with one field table per struct. The history nests the other two records, so
 * their tables apply inside it. These types only carry numbers: the sums are computed by whoever
 * fills them, and nothing here verifies that the items add up to the totals.
 */
#pragma once
// The usage history as session.usageHistory answers it: one item per period of the range
// and the range's totals.
#include <cstdint>
#include <string>
#include <vector>

#include "core/records/codec.hpp"

namespace host::records {

// With 100 input, 40 output, 500 cache-read and 60 cache-write tokens, the total is 700. The
// reasoning count is kept apart and is not one of the terms, so adding it on top would not give
// this total.
struct UsageTotals {
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t totalTokens = 0;  // input, output and both cache counts
  std::int64_t cacheReadTokens = 0;
  std::int64_t cacheWriteTokens = 0;
  std::int64_t reasoningTokens = 0;
  std::int64_t turnCount = 0;
  friend bool operator==(const UsageTotals&, const UsageTotals&) = default;
};

// A period: the totals' members, its name ("2024-01-05", "2024-W01", "2024-01") and the time
// of its first turn (the period's start when it has none).
struct UsageHistoryItem {
  std::string date;
  std::int64_t timestamp = 0;
  // The counts are repeated here rather than held as a nested UsageTotals, which keeps them
  // directly in the item's JSON object. A new count therefore has to be added to both structs and
  // both tables.
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t totalTokens = 0;
  std::int64_t cacheReadTokens = 0;
  std::int64_t cacheWriteTokens = 0;
  std::int64_t reasoningTokens = 0;
  std::int64_t turnCount = 0;
  friend bool operator==(const UsageHistoryItem&, const UsageHistoryItem&) = default;
};

struct UsageHistory {
  std::string bucket;
  // The range bounds are stored as given; neither their order nor whether the end is inclusive is
  // settled by this type.
  std::int64_t rangeStart = 0;
  std::int64_t rangeEnd = 0;
  std::vector<UsageHistoryItem> items;
  UsageTotals totals;
  friend bool operator==(const UsageHistory&, const UsageHistory&) = default;
};

template <>
struct RecordTraits<UsageTotals> {
  using R = UsageTotals;
  static constexpr std::string_view name = "UsageTotals";
  static inline const auto fields = std::tuple{
      required("inputTokens", &R::inputTokens),
      required("outputTokens", &R::outputTokens),
      required("totalTokens", &R::totalTokens),
      required("cacheReadTokens", &R::cacheReadTokens),
      required("cacheWriteTokens", &R::cacheWriteTokens),
      required("reasoningTokens", &R::reasoningTokens),
      required("turnCount", &R::turnCount),
  };
};

template <>
struct RecordTraits<UsageHistoryItem> {
  using R = UsageHistoryItem;
  static constexpr std::string_view name = "UsageHistoryItem";
  // All keys are required, so a period without turns still carries its counts as zeros instead of
  // dropping them.
  static inline const auto fields = std::tuple{
      required("date", &R::date),
      required("timestamp", &R::timestamp),
      required("inputTokens", &R::inputTokens),
      required("outputTokens", &R::outputTokens),
      required("totalTokens", &R::totalTokens),
      required("cacheReadTokens", &R::cacheReadTokens),
      required("cacheWriteTokens", &R::cacheWriteTokens),
      required("reasoningTokens", &R::reasoningTokens),
      required("turnCount", &R::turnCount),
  };
};

template <>
struct RecordTraits<UsageHistory> {
  using R = UsageHistory;
  static constexpr std::string_view name = "UsageHistory";
  static inline const auto fields = std::tuple{
      required("bucket", &R::bucket),
      required("rangeStart", &R::rangeStart),
      required("rangeEnd", &R::rangeEnd),
      required("items", &R::items),
      required("totals", &R::totals),
  };
};

}  // namespace host::records
