#pragma once
// The one rule for session ids that become file and folder names.
#include <string>
#include <string_view>

#include "error/error.hpp"

namespace host::transcripts {

// Non-empty and made only of ASCII letters, digits, "-" and "_": nothing that can climb out
// of a folder or change meaning on another platform.
bool is_valid_session_id(std::string_view id);

// The same rule as a failure: "invalid session id: \"<id>\"" with the id quoted and escaped.
Status check_session_id(std::string_view id);

// The id as a double-quoted string with quotes, backslashes and control characters escaped.
std::string quote_id(std::string_view id);

}  // namespace host::transcripts
