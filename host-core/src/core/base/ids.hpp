#pragma once
// Ids the host makes, and the one rule for ids that become file and folder names.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace host::base {

// A session's longest file name is its id and ".inflight.json.tmp"; a longer id could not
// name its files (255 bytes per name), so it is refused before anything is written.
inline constexpr std::size_t kMaxSessionIdLength = 255 - 18;

// Non-empty, at most kMaxSessionIdLength long and made only of ASCII letters, digits, "-" and
// "_": nothing that can climb out of a folder or change meaning on another platform.
bool is_valid_session_id(std::string_view id);

// The id as a double-quoted string with quotes, backslashes and control characters escaped.
std::string quote_id(std::string_view id);

// A random (version 4) UUID in its lower-case hyphenated form.
std::string new_random_uuid();
// The same from the cryptographic source only; none when that source fails.
std::optional<std::string> try_random_uuid();

}  // namespace host::base
