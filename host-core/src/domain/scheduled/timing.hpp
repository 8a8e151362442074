#pragma once
// When a task runs: schedule checks and next-run arithmetic over instants in milliseconds.
// Calendar cadences follow the machine's local time with the offset in force at each instant.
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error/error.hpp"
#include "core/records/config_sync.hpp"

namespace host::scheduled::timing {

using records::Schedule;

inline constexpr std::int64_t kMinuteMs = 60000;
inline constexpr std::int64_t kHourMs = 3600000;
inline constexpr std::uint32_t kMinIntervalMinutes = 5;
inline constexpr std::uint32_t kMaxIntervalMinutes = 1440;
inline constexpr int kCalendarSearchMinutes = 11520;

// The instant of `at`: RFC 3339 with an offset, white space around it allowed.
std::optional<std::int64_t> read_at(std::string_view at);

// The failures are plain messages.
Status validate_schedule(const Schedule& schedule);
Status validate_schedule_for_save(const Schedule& schedule, std::string_view cadence, std::int64_t now);

// Strictly after now, counted from now; none when there is no next run.
std::optional<std::int64_t> next_run_after(const Schedule& schedule, std::string_view cadence, std::int64_t now);
// Fixed-period cadences stay on anchor + k * period; the others as next_run_after.
std::optional<std::int64_t> next_run_on_grid(const Schedule& schedule, std::string_view cadence, std::int64_t anchor,
                                             std::int64_t now);
bool schedules_equivalent(const Schedule& a, const Schedule& b, std::string_view cadence);

}  // namespace host::scheduled::timing
