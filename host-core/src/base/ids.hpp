#pragma once
// Ids the host makes, and the one rule for ids that become file and folder names.
#include <string>
#include <string_view>

namespace host::base {

// Non-empty and made only of ASCII letters, digits, "-" and "_": nothing that can climb out
// of a folder or change meaning on another platform.
bool is_valid_session_id(std::string_view id);

// The id as a double-quoted string with quotes, backslashes and control characters escaped.
std::string quote_id(std::string_view id);

// A random (version 4) UUID in its lower-case hyphenated form.
std::string new_random_uuid();

}  // namespace host::base
