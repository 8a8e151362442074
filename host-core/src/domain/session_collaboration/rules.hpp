#pragma once
// What every collaboration operation shares: how a required text member is checked and limited, and the
// permission rule that decides whether one session may address another or run its message.
// Failures are texts of a code, a colon, a blank and a sentence.
#include <cstddef>
#include <string>
#include <string_view>

#include <optional>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"

namespace host::session_collaboration {

inline constexpr std::size_t kIdLimit = 256;
inline constexpr std::size_t kContentLimit = 65536;
inline constexpr std::size_t kErrorLimit = 2000;

// The member `name` trimmed, not empty, at most `limit` characters.
Result<std::string> required_text(const std::optional<std::string>& value, std::string_view name, std::size_t limit);

// The session's permission mode with "inherit" resolved through the application settings.
Result<std::string> effective_permission_mode(db::DbConnection& db, const std::string& session_id);
// The target may not run above the ceiling, and must be in agent mode.
Status check_communication_permission(db::DbConnection& db, const std::string& target, const std::string& ceiling);

}  // namespace host::session_collaboration
