#pragma once
// The host's one clock (milliseconds since the Unix epoch) and its one text form,
// RFC 3339 in UTC with three fraction digits and "Z".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host::base {

std::int64_t now_ms();

// 2024-05-01T09:03:07.042Z. A time outside the calendar's range writes the current time.
std::string format_rfc3339_ms(std::int64_t ms);

// Any RFC 3339 date-time (offsets, "t"/blank separator, any fraction length) to milliseconds.
// A text that is not one gives the current time: callers that must refuse bad texts check first.
std::int64_t parse_rfc3339_ms(std::string_view text);
// The same, or nothing for a text that is not an RFC 3339 date-time.
std::optional<std::int64_t> try_parse_rfc3339_ms(std::string_view text);

// A file system time as milliseconds, or none outside the calendar's range.
std::optional<std::int64_t> datetime_from_unix(std::int64_t seconds, std::uint32_t nanos);

}  // namespace host::base
