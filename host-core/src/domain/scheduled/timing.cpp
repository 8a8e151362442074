/*
 * Checks schedules and computes the next run time from an instant the caller passes in as `now`,
 * keeping no state between calls. The cadence text picks the path: once reads its stored instant,
 * hourly and interval add a fixed period, and daily and weekly walk the local clock minute by
 * minute. next_run_on_grid handles the fixed-period cadences itself and passes the others to
 * next_run_after. An empty result means there is no next run, and it also covers an invalid
 * schedule or an overflow.
 */
#include "domain/scheduled/timing.hpp"

#include <algorithm>
#include <ctime>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/base/clock.hpp"
#include "core/base/utf8.hpp"

namespace host::scheduled::timing {
namespace {

// C++ division rounds toward zero, so -1 / 1000 would give 0; this gives -1, which puts instants
// before 1970 in the right second and minute.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

std::optional<std::int64_t> checked_add(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_add_overflow(a, b, &out)) return std::nullopt;
  return out;
}

std::optional<std::int64_t> checked_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  if (__builtin_mul_overflow(a, b, &out)) return std::nullopt;
  return out;
}

// Local calendar fields of an instant; none outside what the C library can convert.
bool local_time(std::int64_t ms, std::tm& out) {
  const std::time_t secs = static_cast<std::time_t>(floor_div(ms, 1000));
  return localtime_r(&secs, &out) != nullptr;
}

// tm_wday counts from Sunday as 0, while weekdays here count from Monday as 0: Sunday becomes (0 +
// 6) % 7 = 6.
int monday_based(const std::tm& tm) { return (tm.tm_wday + 6) % 7; }

bool same_date(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday;
}

// Sorting makes {4, 0} and {0, 4} compare equal. Without a list, the single weekday stands as a
// list of one.
std::vector<std::uint32_t> effective_weekdays(const Schedule& s) {
  if (!s.weekdays) return {s.weekday};
  std::vector<std::uint32_t> days = *s.weekdays;
  std::sort(days.begin(), days.end());
  return days;
}

std::optional<std::int64_t> calendar_search(const Schedule& s, bool weekly, std::int64_t now) {
  // Begins at the next full minute, so the result is strictly after now: 90000 starts at 120000,
  // and exactly 120000 starts at 180000.
  const std::int64_t start = (floor_div(now, kMinuteMs) + 1) * kMinuteMs;
  std::tm today{};
  if (!local_time(now, today)) return std::nullopt;
  // Once today's time has been reached the whole date is ruled out, otherwise an hour repeated
  // when clocks go back could give a second run on the same day.
  const bool reached = today.tm_hour > static_cast<int>(s.hour) ||
                       (today.tm_hour == static_cast<int>(s.hour) && today.tm_min >= static_cast<int>(s.minute));
  // The limit is eight days of minutes. A Monday 09:00 task examined on Monday at 10:00 finds its
  // next run after 10020 minutes, within the limit if the clocks do not change.
  for (int i = 0; i < kCalendarSearchMinutes; ++i) {
    const std::int64_t candidate = start + static_cast<std::int64_t>(i) * kMinuteMs;
    std::tm tm{};
    if (!local_time(candidate, tm)) return std::nullopt;
    if (tm.tm_min != static_cast<int>(s.minute)) continue;
    if (reached && same_date(tm, today)) continue;
    if (tm.tm_hour != static_cast<int>(s.hour)) continue;
    if (weekly) {
      const auto day = static_cast<std::uint32_t>(monday_based(tm));
      // A weekday list, when present, replaces the single weekday field.
      if (s.weekdays ? std::find(s.weekdays->begin(), s.weekdays->end(), day) == s.weekdays->end()
                     : day != s.weekday)
        continue;
    }
    return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> read_at(std::string_view at) { return base::try_parse_rfc3339_ms(base::trim(at)); }

Status validate_schedule(const Schedule& s) {
  if (s.hour > 23 || s.minute > 59 || s.weekday > 6) return fail("invalid schedule time or weekday");
  if (s.weekdays) {
    const auto& days = *s.weekdays;
    bool ok = !days.empty() && days.size() <= 7;
    // The size is checked first, so this pairwise count runs over at most seven entries.
    for (std::size_t i = 0; ok && i < days.size(); ++i)
      ok = days[i] <= 6 && std::count(days.begin(), days.end(), days[i]) == 1;
    if (!ok) return fail("weekdays must contain unique days from 0 to 6");
  }
  if (s.intervalMinutes && (*s.intervalMinutes < kMinIntervalMinutes || *s.intervalMinutes > kMaxIntervalMinutes))
    return fail(fmt::format("intervalMinutes must be between {} and {}", kMinIntervalMinutes, kMaxIntervalMinutes));
  if (s.at && !read_at(*s.at)) return fail("at must be an RFC3339 timestamp with an offset");
  return {};
}

Status validate_schedule_for_save(const Schedule& s, std::string_view cadence, std::int64_t now) {
  if (auto st = validate_schedule(s); !st) return st;
  if (cadence != "once") return {};
  if (!s.at) return fail("a once schedule requires at");
  // The dereference relies on validate_schedule having already refused an `at` that does not read.
  if (*read_at(*s.at) <= now) return fail("at must be later than now");
  return {};
}

std::optional<std::int64_t> next_run_after(const Schedule& s, std::string_view cadence, std::int64_t now) {
  // Handled before validation, so hour or weekday fields that a once task does not use cannot stop
  // it.
  if (cadence == "once") {
    if (!s.at) return std::nullopt;
    auto at = read_at(*s.at);
    if (!at || *at <= now) return std::nullopt;
    return at;
  }
  if (!validate_schedule(s)) return std::nullopt;
  if (cadence == "interval") {
    if (!s.intervalMinutes) return std::nullopt;
    auto period = checked_mul(*s.intervalMinutes, kMinuteMs);
    return period ? checked_add(now, *period) : std::nullopt;
  }
  if (cadence == "hourly") return checked_add(now, kHourMs);
  if (cadence == "daily" || cadence == "weekly") return calendar_search(s, cadence == "weekly", now);
  return std::nullopt;
}

std::optional<std::int64_t> next_run_on_grid(const Schedule& s, std::string_view cadence, std::int64_t anchor,
                                             std::int64_t now) {
  std::int64_t period = 0;
  if (cadence == "hourly") {
    period = kHourMs;
  } else if (cadence == "interval") {
    // Only zero is refused here, because it would divide by zero below; the permitted range is not
    // checked on this path.
    if (!s.intervalMinutes || *s.intervalMinutes == 0) return std::nullopt;
    period = static_cast<std::int64_t>(*s.intervalMinutes) * kMinuteMs;
  } else {
    return next_run_after(s, cadence, now);
  }
  if (now < anchor) return anchor;
  std::int64_t late;
  if (__builtin_sub_overflow(now, anchor, &late)) return std::nullopt;
  // With anchor 0 and an hourly period, now = 5000000 gives step 2 and 7200000; now = 7200000
  // gives step 3, so a run due exactly now moves on to the next one.
  auto step = checked_mul(late / period + 1, period);
  return step ? checked_add(anchor, *step) : std::nullopt;
}

// Compares just the fields the cadence uses. For once, the instants are compared and not the
// texts, so 12:00+02:00 equals 10:00Z on the same date. Cadences not named here, such as hourly,
// count as equal.
bool schedules_equivalent(const Schedule& a, const Schedule& b, std::string_view cadence) {
  if (cadence == "once") {
    auto at_a = a.at ? read_at(*a.at) : std::nullopt;
    auto at_b = b.at ? read_at(*b.at) : std::nullopt;
    return at_a == at_b;
  }
  if (cadence == "daily") return a.hour == b.hour && a.minute == b.minute;
  if (cadence == "weekly")
    return a.hour == b.hour && a.minute == b.minute && effective_weekdays(a) == effective_weekdays(b);
  if (cadence == "interval") return a.intervalMinutes == b.intervalMinutes;
  return true;
}

}  // namespace host::scheduled::timing
