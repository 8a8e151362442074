#include "core/base/clock.hpp"

#include <chrono>
#include <limits>

#include <fmt/format.h>

namespace host::base {
namespace {

constexpr std::int64_t kMinYear = -262143;
constexpr std::int64_t kMaxYear = 262142;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (era arithmetic over 400-year cycles).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const unsigned d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const unsigned m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

const std::int64_t kMinDay = days_from_civil(kMinYear, 1, 1);
const std::int64_t kMaxDay = days_from_civil(kMaxYear, 12, 31);

bool leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// Fixed-width digits at `pos`; false when any is not a digit.
bool digits(std::string_view s, std::size_t pos, std::size_t n, std::int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

std::optional<std::int64_t> parse_strict(std::string_view s) {
  std::int64_t year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day))
    return std::nullopt;
  if (s[10] != 'T' && s[10] != 't' && s[10] != ' ') return std::nullopt;
  if (!digits(s, 11, 2, hour) || s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' ||
      !digits(s, 17, 2, second))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, static_cast<unsigned>(month)) || hour > 23 ||
      minute > 59 || second > 60)
    return std::nullopt;
  std::size_t i = 19;
  std::int64_t millis = 0;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the third are dropped, not rounded.
      if (i - start < 3) millis = millis * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    for (std::size_t k = i - start; k < 3; ++k) millis *= 10;
  }
  if (i >= s.size()) return std::nullopt;
  std::int64_t offset_s = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    ++i;
  } else if (s[i] == '+' || s[i] == '-') {
    std::int64_t oh, om;
    if (!digits(s, i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2, om) || oh > 23 ||
        om > 59)
      return std::nullopt;
    offset_s = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  // A leap second (:60) runs on into the next minute.
  const std::int64_t secs = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                            hour * 3600 + minute * 60 + second - offset_s;
  return secs * 1000 + millis;
}

}  // namespace

std::int64_t now_ms() {
  using namespace std::chrono;
  const auto since = system_clock::now().time_since_epoch();
  const auto secs = duration_cast<seconds>(since);
  const auto nanos = duration_cast<nanoseconds>(since - secs);
  return secs.count() * 1000 + nanos.count() / 1000000;
}

std::string format_rfc3339_ms(std::int64_t ms) {
  auto split = [](std::int64_t t, std::int64_t& secs, std::int64_t& millis) {
    secs = floor_div(t, 1000);
    millis = t % 1000;  // never secs * 1000, which overflows at the ends of the range
    if (millis < 0) millis += 1000;
  };
  std::int64_t secs, millis;
  split(ms, secs, millis);
  std::int64_t days = floor_div(secs, 86400);
  if (days < kMinDay || days > kMaxDay) {
    split(now_ms(), secs, millis);
    days = floor_div(secs, 86400);
  }
  const std::int64_t tod = secs - days * 86400;
  const Civil c = civil_from_days(days);
  std::string year = c.year >= 0 && c.year <= 9999 ? fmt::format("{:04}", c.year)
                     : c.year < 0                   ? fmt::format("-{:04}", -c.year)
                                                    : fmt::format("+{:04}", c.year);
  return fmt::format("{}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, c.month, c.day, tod / 3600, tod / 60 % 60,
                     tod % 60, millis);
}

std::optional<std::int64_t> try_parse_rfc3339_ms(std::string_view text) { return parse_strict(text); }

std::int64_t parse_rfc3339_ms(std::string_view text) {
  if (auto ms = parse_strict(text)) return *ms;
  return now_ms();
}

std::optional<std::int64_t> datetime_from_unix(std::int64_t seconds, std::uint32_t nanos) {
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1000 - 5000;
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  const std::int64_t ms = seconds * 1000 + static_cast<std::int64_t>(nanos / 1000000);
  const std::int64_t days = floor_div(floor_div(ms, 1000), 86400);
  if (days < kMinDay || days > kMaxDay) return std::nullopt;
  return ms;
}

}  // namespace host::base
