/*
 * Checks the schedule arithmetic with fixed instants, without a database or the current time.
 * Validation is tested at its limits, then next_run_after for calendar and fixed-period cadences,
 * next_run_on_grid for periods tied to an anchor, and the comparison of schedules. Calendar
 * results depend on the process time zone, so those tests set one through Zone before asking for a
 * slot.
 */
#include "domain/scheduled/timing.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "core/base/clock.hpp"

namespace host::scheduled::timing {
namespace {

// Dereferences the parse result unchecked, so the text must be a valid timestamp with an offset.
std::int64_t at(const char* text) { return *base::try_parse_rfc3339_ms(text); }

// Weekday 0 is Monday. The weekday list, interval and once time stay unset, so the weekly cases
// also use this helper for a plain Monday schedule.
Schedule daily(std::uint32_t hour, std::uint32_t minute) { return Schedule{hour, minute, 0, {}, {}, {}}; }

// Local time follows TZ; each test names the zone it reasons in.
struct Zone {
  // TZ belongs to the whole process, and tzset makes the C library take up the change. The
  // destructor unsets the variable and does not bring back an earlier value, so zones must not be
  // nested.
  explicit Zone(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~Zone() {
    ::unsetenv("TZ");
    ::tzset();
  }
};

// Turns success into an empty string, so valid and invalid schedules fit in one table.
std::string message(const Status& st) { return st ? "" : st.error().message; }

TEST(Timing, ValidationNamesTheFirstBadMember) {
  using V = std::vector<std::uint32_t>;
  // Each limit is tried on both sides: hour 23 and 24, minute 59 and 60, weekday 6 and 7, interval
  // 4 and 5, 1440 and 1441. A weekday list that is present but empty is an error, unlike one left
  // out. Blanks around the once time are accepted, a missing offset is not.
  const struct {
    Schedule schedule;
    std::string error;
  } cases[] = {
      {Schedule{23, 59, 6, {}, {}, {}}, ""},
      {Schedule{24, 0, 0, {}, {}, {}}, "invalid schedule time or weekday"},
      {Schedule{0, 60, 0, {}, {}, {}}, "invalid schedule time or weekday"},
      {Schedule{0, 0, 7, {}, {}, {}}, "invalid schedule time or weekday"},
      {Schedule{0, 0, 0, V{}, {}, {}}, "weekdays must contain unique days from 0 to 6"},
      {Schedule{0, 0, 0, V{1, 1}, {}, {}}, "weekdays must contain unique days from 0 to 6"},
      {Schedule{0, 0, 0, V{7}, {}, {}}, "weekdays must contain unique days from 0 to 6"},
      {Schedule{0, 0, 0, V{0, 1, 2, 3, 4, 5, 6}, {}, {}}, ""},
      {Schedule{0, 0, 0, {}, 4u, {}}, "intervalMinutes must be between 5 and 1440"},
      {Schedule{0, 0, 0, {}, 1441u, {}}, "intervalMinutes must be between 5 and 1440"},
      {Schedule{0, 0, 0, {}, 5u, {}}, ""},
      {Schedule{0, 0, 0, {}, 1440u, {}}, ""},
      {Schedule{0, 0, 0, {}, {}, "2030-01-01T09:00:00"}, "at must be an RFC3339 timestamp with an offset"},
      {Schedule{0, 0, 0, {}, {}, "  2030-01-01T09:00:00Z "}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(message(validate_schedule(c.schedule)), c.error) << c.error;
  const Schedule once{0, 0, 0, {}, {}, "2030-01-01T09:00:00Z"};
  // The time must be strictly later than now; equal is refused. For the same instant
  // next_run_after gives no run below.
  EXPECT_EQ(message(validate_schedule_for_save(once, "once", at("2030-01-01T09:00:00Z"))), "at must be later than now");
  EXPECT_EQ(message(validate_schedule_for_save(daily(9, 0), "once", 0)), "a once schedule requires at");
  EXPECT_FALSE(next_run_after(once, "once", at("2030-01-01T09:00:00Z")));
}

TEST(Timing, CalendarSlotsInAFixedOffset) {
  // POSIX zone strings count the offset westward, so -5:30 here means 5 hours 30 minutes ahead of
  // UTC.
  Zone zone("<+0530>-5:30");
  // A slot must be strictly later than now: asked at exactly 04:00Z, daily moves to the next day.
  // A weekday list overrides the single weekday, so {0} with weekday 6 gives Monday, and it need
  // not be sorted: {4, 2} gives Wednesday the 4th. Hourly keeps the odd 17 minutes and 123 ms.
  const struct {
    const char* cadence;
    Schedule schedule;
    const char* now;
    const char* next;
  } cases[] = {
      // 09:30 local is 04:00Z.
      {"daily", daily(9, 30), "2026-03-02T03:59:59.999Z", "2026-03-02T04:00:00.000Z"},
      {"daily", daily(9, 30), "2026-03-02T04:00:00.000Z", "2026-03-03T04:00:00.000Z"},
      {"daily", daily(9, 30), "2026-03-02T04:00:30.000Z", "2026-03-03T04:00:00.000Z"},
      // 2026-03-02 is a Monday: after Monday's slot the next Monday follows.
      {"weekly", daily(9, 30), "2026-03-02T05:00:00.000Z", "2026-03-09T04:00:00.000Z"},
      {"weekly", Schedule{9, 30, 6, std::vector<std::uint32_t>{0}, {}, {}}, "2026-03-02T05:00:00.000Z",
       "2026-03-09T04:00:00.000Z"},
      {"weekly", Schedule{9, 30, 0, std::vector<std::uint32_t>{4, 2}, {}, {}}, "2026-03-02T05:00:00.000Z",
       "2026-03-04T04:00:00.000Z"},
      {"hourly", daily(0, 0), "2026-03-02T04:17:00.123Z", "2026-03-02T05:17:00.123Z"},
      {"interval", Schedule{0, 0, 0, {}, 90u, {}}, "2026-03-02T04:17:00.000Z", "2026-03-02T05:47:00.000Z"},
  };
  for (const auto& c : cases) {
    auto next = next_run_after(c.schedule, c.cadence, at(c.now));
    ASSERT_TRUE(next) << c.cadence << " " << c.now;
    EXPECT_EQ(base::format_rfc3339_ms(*next), c.next) << c.cadence << " " << c.now;
  }
  EXPECT_FALSE(next_run_after(daily(9, 30), "manual", 0));
  // An invalid hour yields no run, so next_run_after does not depend on its caller having
  // validated the schedule.
  EXPECT_FALSE(next_run_after(daily(24, 0), "daily", 0));
}

TEST(Timing, ClockChangesSkipAMissingTimeAndTakeARepeatedOneOnce) {
  // +01 in winter, +02 from the last Sunday of March 02:00 to the last Sunday of October 03:00.
  Zone zone("<+01>-1<+02>,M3.5.0/2,M10.5.0/3");
  // 2026-03-29: 02:30 does not exist, so the next one is on the 30th (00:30Z).
  auto gap = next_run_after(daily(2, 30), "daily", at("2026-03-28T23:00:00Z"));
  ASSERT_TRUE(gap);
  EXPECT_EQ(base::format_rfc3339_ms(*gap), "2026-03-30T00:30:00.000Z");
  // 2026-10-25: 02:30 happens at 00:30Z and again at 01:30Z; only the first counts.
  auto first = next_run_after(daily(2, 30), "daily", at("2026-10-25T00:00:00Z"));
  ASSERT_TRUE(first);
  EXPECT_EQ(base::format_rfc3339_ms(*first), "2026-10-25T00:30:00.000Z");
  // One second after the first 02:30 the repeated one at 01:30Z is still ahead, yet it is passed
  // over. The clock is then back at +01, so 02:30 on the 26th is 01:30Z.
  auto after = next_run_after(daily(2, 30), "daily", *first + 1000);
  ASSERT_TRUE(after);
  EXPECT_EQ(base::format_rfc3339_ms(*after), "2026-10-26T01:30:00.000Z");
}

TEST(Timing, FixedPeriodsKeepTheirGrid) {
  const Schedule hourly{0, 0, 0, {}, {}, {}}, sixty{0, 0, 0, {}, 60u, {}};
  const std::int64_t anchor = at("2026-03-02T10:00:00Z");
  // The grid is the anchor at 10:00 plus whole hours. From 12:15 the next point is 13:00, and from
  // 12:00, itself a point, it is also 13:00. From before the anchor the answer is the anchor
  // itself.
  EXPECT_EQ(next_run_on_grid(sixty, "interval", anchor, at("2026-03-02T12:15:00Z")), at("2026-03-02T13:00:00Z"));
  EXPECT_EQ(next_run_on_grid(sixty, "interval", anchor, at("2026-03-02T12:00:00Z")), at("2026-03-02T13:00:00Z"));
  EXPECT_EQ(next_run_on_grid(sixty, "interval", anchor, at("2026-03-02T09:00:00Z")), anchor);
  EXPECT_EQ(next_run_on_grid(hourly, "hourly", anchor, at("2026-03-02T12:30:00Z")), at("2026-03-02T13:00:00Z"));
  // An interval cadence without intervalMinutes has no period, so there is no next run.
  EXPECT_FALSE(next_run_on_grid(hourly, "interval", anchor, anchor));
}

TEST(Timing, EquivalenceFollowsTheCadence) {
  // 10:00 at +01:00 and 09:00Z are the same instant, so the two match as once schedules despite
  // different hours and weekdays. Daily compares the time of day, 0:00 against 5:05, and differs;
  // hourly uses none of these members.
  const Schedule a{0, 0, 0, {}, {}, "2030-01-01T10:00:00+01:00"}, b{5, 5, 5, {}, {}, "2030-01-01T09:00:00Z"};
  EXPECT_TRUE(schedules_equivalent(a, b, "once"));
  EXPECT_FALSE(schedules_equivalent(a, b, "daily"));
  EXPECT_TRUE(schedules_equivalent(a, b, "hourly"));
  // Weekly compares the lists without regard to order and ignores the single weekday when a list
  // is present. A bare weekday 0 means Monday alone, so it does not match Monday and Wednesday.
  const Schedule w1{9, 0, 0, std::vector<std::uint32_t>{2, 0}, {}, {}}, w2{9, 0, 3, std::vector<std::uint32_t>{0, 2}, {}, {}};
  EXPECT_TRUE(schedules_equivalent(w1, w2, "weekly"));
  EXPECT_FALSE(schedules_equivalent(w1, Schedule{9, 0, 0, {}, {}, {}}, "weekly"));
}

}  // namespace
}  // namespace host::scheduled::timing
