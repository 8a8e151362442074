/*
 * Sums the tokens of completed turns per local day, ISO week or month and returns them as an
 * encoded history. get_usage_history settles the range, files each turn under the label of its
 * period, then walks the periods from list_periods and looks up each label in those sums. The two
 * sides meet only through that text, so turns and periods must be labelled alike; both go through
 * format_tm. Instants are milliseconds since the epoch, while the steps from one period to the
 * next are made on plain dates.
 */
#include "domain/sessions/usage_history.hpp"

#include <ctime>
#include <map>
#include <tuple>
#include <vector>

#include "core/base/clock.hpp"
#include "core/records/json_reader.hpp"
#include "core/records/usage_history.hpp"

namespace host::sessions {
namespace {

using Json = nlohmann::json;
using i64 = std::int64_t;

enum class Kind { day, week, month };

// The last millisecond of year 9999: the calendar range the host writes.
constexpr i64 kMaxMs = 253402300799999;

struct Date {
  int year, month, day;  // month 1..12
  // Compares year, then month, then day, in the order of declaration. The loops in list_periods
  // need that order to be chronological.
  auto operator<=>(const Date&) const = default;
};

// Division that rounds down, where C++ rounds toward zero: -1 ms by 1000 gives 0 and is corrected
// to -1, the second that really holds that instant.
i64 floor_div(i64 a, i64 b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

std::tm local_tm(i64 ms) {
  std::time_t t = static_cast<std::time_t>(floor_div(ms, 1000));
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

Date local_date(i64 ms) {
  const std::tm tm = local_tm(ms);
  return Date{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

// The date shifted by whole days, in the proleptic calendar (no time zone involved).
Date add_days(Date d, int days) {
  std::tm tm{};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  // The day may run past the end of the month; timegm carries it over, so January 31 plus 1 is day
  // 32 and comes back as February 1.
  tm.tm_mday = d.day + days;
  tm.tm_hour = 12;
  const std::time_t t = timegm(&tm);
  std::tm norm{};
  gmtime_r(&t, &norm);
  return Date{norm.tm_year + 1900, norm.tm_mon + 1, norm.tm_mday};
}

int weekday_from_monday(Date d) {
  std::tm tm{};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = 12;
  const std::time_t t = timegm(&tm);
  std::tm norm{};
  gmtime_r(&t, &norm);
  // tm_wday counts from Sunday as 0. Adding 6 modulo 7 makes Monday 0 and Sunday 6, the number of
  // days to step back to the week's start.
  return (norm.tm_wday + 6) % 7;
}

const char* format_of(Kind kind) {
  switch (kind) {
    // %G is the year the ISO week belongs to, and it must go with %V. Monday 2024-12-30 lies in
    // 2025-W01; with %Y it would be filed under the first week of 2024.
    case Kind::week: return "%G-W%V";
    case Kind::month: return "%Y-%m";
    default: return "%Y-%m-%d";
  }
}

std::string format_tm(const std::tm& tm, Kind kind) {
  char buf[32];
  const std::size_t n = std::strftime(buf, sizeof buf, format_of(kind), &tm);
  return std::string(buf, n);
}

// The label of a date. The trip through timegm and gmtime_r fills in the weekday and the day of
// the year, which strftime needs for the ISO week.
std::string period_text(Date d, Kind kind) {
  std::tm tm{};
  tm.tm_year = d.year - 1900;
  tm.tm_mon = d.month - 1;
  tm.tm_mday = d.day;
  tm.tm_hour = 12;
  const std::time_t t = timegm(&tm);
  std::tm norm{};
  gmtime_r(&t, &norm);
  return format_tm(norm, kind);
}

// Local midnight of the date; the earlier instant when it happens twice, none when the
// zone skips it.
std::optional<i64> local_midnight(Date d) {
  std::optional<i64> best;
  // Tries midnight as standard time and as daylight time. With the flag that does not apply,
  // mktime may give an instant an hour off, which the reading back below rejects.
  for (int dst : {0, 1}) {
    std::tm tm{};
    tm.tm_year = d.year - 1900;
    tm.tm_mon = d.month - 1;
    tm.tm_mday = d.day;
    tm.tm_isdst = dst;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) continue;
    std::tm back{};
    localtime_r(&t, &back);
    if (back.tm_year != d.year - 1900 || back.tm_mon != d.month - 1 || back.tm_mday != d.day || back.tm_hour != 0 ||
        back.tm_min != 0 || back.tm_sec != 0)
      continue;
    const i64 ms = static_cast<i64>(t) * 1000;
    // When both attempts are real midnights, the clock was set back over midnight and the smaller
    // instant is the first of them.
    if (!best || ms < *best) best = ms;
  }
  return best;
}

struct Period {
  std::string text;
  std::optional<i64> start;
};

std::vector<Period> list_periods(Kind kind, i64 range_start, i64 range_end) {
  const Date first = local_date(range_start);
  const Date last = local_date(range_end);
  std::vector<Period> out;
  if (kind == Kind::day) {
    for (Date d = first; d <= last; d = add_days(d, 1)) out.push_back({period_text(d, kind), local_midnight(d)});
  } else if (kind == Kind::week) {
    // Starts at the Monday on or before the first date, so the first week may begin ahead of the
    // range. A range from a Wednesday to the next Tuesday lists two weeks.
    for (Date d = add_days(first, -weekday_from_monday(first)); d <= last; d = add_days(d, 7))
      out.push_back({period_text(d, kind), local_midnight(d)});
  } else {
    // Steps from the first of one month to the first of the next, since a month has no fixed
    // number of days.
    for (Date d{first.year, first.month, 1}; d <= last;
         d = d.month == 12 ? Date{d.year + 1, 1, 1} : Date{d.year, d.month + 1, 1})
      out.push_back({period_text(d, kind), local_midnight(d)});
  }
  return out;
}

// A usage document's member as a signed integer; 0 for anything else.
i64 usage_count(const Json& doc, const char* name) {
  if (!doc.is_object()) return 0;
  auto it = doc.find(name);
  if (it == doc.end() || !it->is_number_integer()) return 0;
  if (it->is_number_unsigned())
    return it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<i64>(it->get<std::uint64_t>());
  return it->get<i64>();
}

// A bound of 0 or less, or past the calendar range, counts as absent, so that the caller's default
// applies.
std::optional<i64> usable(std::optional<i64> ms) {
  if (!ms || *ms <= 0 || *ms > kMaxMs) return std::nullopt;
  return ms;
}

void add_turn(UsageBucket& b, i64 in, i64 out, i64 read, i64 write, i64 reasoning) {
  b.inputTokens += in;
  b.outputTokens += out;
  b.cacheReadTokens += read;
  b.cacheWriteTokens += write;
  b.reasoningTokens += reasoning;
  b.turnCount += 1;
}

// The total is input, output and both cache counts; reasoning tokens are listed but not added.
// With 100, 50, 30 and 20 it is 200, whatever the reasoning count. The values are given by
// position, so their order must follow the record's fields.
records::UsageTotals totals_of(const UsageBucket& t) {
  return {t.inputTokens,     t.outputTokens,     t.inputTokens + t.outputTokens + t.cacheReadTokens + t.cacheWriteTokens,
          t.cacheReadTokens, t.cacheWriteTokens, t.reasoningTokens,
          t.turnCount};
}

records::UsageHistoryItem item_of(const std::string& date, const UsageBucket& b) {
  const auto t = totals_of(b);
  return {date,        b.timestamp,       t.inputTokens,     t.outputTokens, t.totalTokens,
          t.cacheReadTokens, t.cacheWriteTokens, t.reasoningTokens, t.turnCount};
}

}  // namespace

Result<Json> get_usage_history(db::DbConnection& db, const std::optional<std::string>& bucket,
                               std::optional<i64> start, std::optional<i64> end) {
  // localtime_r is not required to read the time zone setting itself, so it is loaded once before
  // any conversion.
  tzset();
  const Kind kind = bucket == "week" ? Kind::week : bucket == "month" ? Kind::month : Kind::day;
  // The default spans are 364 days (52 weeks) for weeks, 730 days for months and 371 days for
  // days.
  const i64 span_seconds = kind == Kind::week ? 31449600 : kind == Kind::month ? 63072000 : 32054400;
  i64 range_end = usable(end).value_or(base::now_ms());
  // The default start is measured from the end already settled, so a caller who gives only an end
  // gets the span leading up to it.
  i64 range_start = usable(start).value_or(range_end - span_seconds * 1000);
  if (range_start > range_end) std::swap(range_start, range_end);

  struct TurnRow {
    i64 ended_at, input, output;
    std::optional<std::string> usage;
  };
  // Both bounds are inclusive. The ascending order is needed below, where the first turn of a
  // period gives it its timestamp.
  auto rows = db.query_all(
      "SELECT ended_at, input_tokens, output_tokens, usage_json FROM turns WHERE status = 'completed' AND "
      "ended_at IS NOT NULL AND ended_at >= ?1 AND ended_at <= ?2 ORDER BY ended_at ASC",
      [](const db::Row& r) { return TurnRow{r.int64(0), r.int64(1), r.int64(2), r.opt_text(3)}; }, range_start,
      range_end);
  if (!rows) return std::unexpected(rows.error());

  std::map<std::string, UsageBucket> sums;
  UsageBucket totals;
  for (const auto& row : *rows) {
    if (row.ended_at < 0 || row.ended_at > kMaxMs) continue;
    i64 read = 0, write = 0, reasoning = 0;
    if (row.usage) {
      // A document that does not parse leaves the three counts at 0; the turn still counts with
      // its input and output columns.
      if (auto doc = records::parse_json(*row.usage)) {
        read = usage_count(*doc, "cacheReadTokens");
        write = usage_count(*doc, "cacheWriteTokens");
        reasoning = usage_count(*doc, "reasoningTokens");
      }
    }
    auto& entry = sums[format_tm(local_tm(row.ended_at), kind)];
    // A turn count of 0 means the entry was just created, so this is the earliest turn of the
    // period in the range.
    if (entry.turnCount == 0) entry.timestamp = row.ended_at;
    add_turn(entry, row.input, row.output, read, write, reasoning);
    add_turn(totals, row.input, row.output, read, write, reasoning);
  }

  records::UsageHistory history;
  history.bucket = kind == Kind::week ? "week" : kind == Kind::month ? "month" : "day";
  history.rangeStart = range_start;
  history.rangeEnd = range_end;
  for (const auto& period : list_periods(kind, range_start, range_end)) {
    if (!period.start) continue;
    UsageBucket b;
    if (auto it = sums.find(period.text); it != sums.end()) b = it->second;
    // A period without turns is stamped with its local midnight, one with turns keeps the end of
    // its first turn.
    if (b.turnCount == 0) b.timestamp = *period.start;
    history.items.push_back(item_of(period.text, b));
  }
  history.totals = totals_of(totals);
  return records::encode(history);
}

}  // namespace host::sessions
