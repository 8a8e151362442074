#include "rpc/transport/budget.hpp"

#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "core/base/thread_name.hpp"

namespace host::rpc {
namespace {

using Clock = std::chrono::steady_clock;

// One thread serves every deadline; it is started on first use and lives as long as the process.
// It sleeps until the earliest deadline and is woken only when an earlier one arrives: budgets
// are long and start in order, so a request normally costs the timer no wake at all. A
// cancelled entry is not a reason to wake either; the thread finds it gone when it looks.
class TimerThread {
 public:
  using Key = std::pair<Clock::time_point, std::uint64_t>;

  static TimerThread& instance() {
    static TimerThread* t = new TimerThread();  // never destroyed: requests may end during exit
    return *t;
  }

  Key add(Clock::time_point when, std::stop_source source) {
    std::lock_guard lk(mu_);
    const Key key{when, next_id_++};
    entries_.emplace(key, std::move(source));
    if (when < sleeping_until_) {
      sleeping_until_ = when;
      cv_.notify_one();
    }
    return key;
  }

  void cancel(const Key& key) {
    std::lock_guard lk(mu_);
    entries_.erase(key);
  }

 private:
  TimerThread() {
    std::thread t([this] {
      base::name_this_thread("yorl-host-timer");
      run();
    });
    t.detach();
  }

  void run() {
    std::unique_lock lk(mu_);
    for (;;) {
      if (entries_.empty()) {
        sleeping_until_ = Clock::time_point::max();
        cv_.wait(lk);
        continue;
      }
      auto first = entries_.begin();
      // A copy: the entry may be cancelled (and freed) while this thread waits.
      const Clock::time_point due = first->first.first;
      if (Clock::now() < due) {
        sleeping_until_ = due;
        cv_.wait_until(lk, due);
        continue;
      }
      std::stop_source source = std::move(first->second);
      entries_.erase(first);
      lk.unlock();
      source.request_stop();  // stop callbacks run here, outside the timer's lock
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t next_id_ = 0;
  // The instant the thread wakes by itself; an entry due before it must wake the thread.
  Clock::time_point sleeping_until_ = Clock::time_point::min();
  std::map<Key, std::stop_source> entries_;
};

// Only a JSON string counts; the snake_case name is read only when the camelCase one is absent.
const nlohmann::json* pick(const nlohmann::json& params, const char* camel, const char* snake) {
  if (!params.is_object()) return nullptr;
  if (auto it = params.find(camel); it != params.end()) return &*it;
  if (auto it = params.find(snake); it != params.end()) return &*it;
  return nullptr;
}

}  // namespace

RequestBudget request_budget_ms(BudgetRule rule, const nlohmann::json& params) {
  if (rule == BudgetRule::unlimited) return {};
  if (rule == BudgetRule::standard) return {kDefaultBudgetMs};

  const nlohmann::json* name = pick(params, "toolName", "tool_name");
  const tools::ToolEntry* tool =
      name && name->is_string() ? &tools::find_tool(name->get_ref<const std::string&>()) : nullptr;
  const nlohmann::json* timeout = pick(params, "timeoutMs", "timeout_ms");
  if (timeout && timeout->is_number_integer()) {
    if (timeout->is_number_unsigned()) {
      std::uint64_t t = timeout->get<std::uint64_t>();
      constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
      return {t > kMax - kToolBudgetSlackMs ? kMax : t + kToolBudgetSlackMs, tool};
    }
    std::int64_t t = timeout->get<std::int64_t>();
    if (t >= 0) return {static_cast<std::uint64_t>(t) + kToolBudgetSlackMs, tool};
  }
  if (tool && tool->kind == tools::ToolKind::shell) return {kBashDefaultBudgetMs, tool};
  return {std::nullopt, tool};
}

std::optional<Clock::time_point> deadline_after(Clock::time_point start, std::uint64_t budget_ms) {
  using std::chrono::milliseconds;
  const auto room = Clock::time_point::max() - start;
  const auto room_ms = std::chrono::duration_cast<milliseconds>(room).count();
  if (room_ms < 0 || budget_ms > static_cast<std::uint64_t>(room_ms)) return std::nullopt;
  return start + milliseconds(static_cast<std::int64_t>(budget_ms));
}

DeadlineTimer::DeadlineTimer(Clock::time_point when, std::stop_source source)
    : when_(when), id_(TimerThread::instance().add(when, std::move(source)).second) {}

DeadlineTimer::~DeadlineTimer() { TimerThread::instance().cancel({when_, id_}); }

}  // namespace host::rpc
