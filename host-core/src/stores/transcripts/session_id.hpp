#pragma once
// The session id rule as a failure, for the stores that refuse a bad id.
#include <string_view>

#include "core/error/error.hpp"

namespace host::transcripts {

// "invalid session id: \"<id>\"" with the id quoted and escaped.
Status check_session_id(std::string_view id);

}  // namespace host::transcripts
