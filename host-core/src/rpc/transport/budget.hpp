#pragma once
// The wall-clock budget of a request, and the one timer thread that stops a request's
// work when its budget runs out.
#include <chrono>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/catalog/catalog.hpp"

namespace host::rpc {

inline constexpr std::uint64_t kDefaultBudgetMs = 135000;
inline constexpr std::uint64_t kToolBudgetSlackMs = 210000;
inline constexpr std::uint64_t kBashDefaultBudgetMs = 270000;  // 60 s shell default + slack

// How a method's budget is found: the standard one, none at all, or from the tool call's
// own timeout in its params.
enum class BudgetRule { standard, unlimited, tool_timeout };

struct RequestBudget {
  std::optional<std::uint64_t> ms;  // nothing for a request that may run without limit
  // The catalog entry of the tool a tool call names, found while its budget was set, so the
  // call does not look it up again; null when the params name none.
  const tools::ToolEntry* tool = nullptr;
};

RequestBudget request_budget_ms(BudgetRule rule, const nlohmann::json& params);

// The instant `budget_ms` after `start`; nothing when it cannot be represented.
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::steady_clock::time_point start,
                                                                    std::uint64_t budget_ms);

// Calls request_stop() on `source` at `when` unless cancelled first.
class DeadlineTimer {
 public:
  DeadlineTimer(std::chrono::steady_clock::time_point when, std::stop_source source);
  ~DeadlineTimer();  // cancels
  DeadlineTimer(const DeadlineTimer&) = delete;
  DeadlineTimer& operator=(const DeadlineTimer&) = delete;

 private:
  std::chrono::steady_clock::time_point when_;
  std::uint64_t id_;
};

}  // namespace host::rpc
