#pragma once
// Title writes that must never replace a title somebody chose: both compare and set at once.
#include <string_view>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"

namespace host::sessions {

// Writes a generated title over a live session whose title is still `expected` (compared
// untrimmed) and whose source is still "default".
Result<bool> set_generated_title(db::DbConnection& db, std::string_view session_id, std::string_view expected,
                                 std::string_view title);

// Replaces a live session's title while it is still one of the default titles; the source
// stays "default".
Result<bool> refresh_default_title(db::DbConnection& db, std::string_view session_id, std::string_view title);

}  // namespace host::sessions
