#pragma once
// Changing a session's mode, model, thinking level, permission mode and work mode, with the
// guards that keep work in progress undisturbed.
#include <optional>
#include <string>
#include <string_view>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/sessions.hpp"

namespace host::sessions {

struct ConfigureInput {
  std::string mode{};  // required: the caller reads the stored one when the shell sent none
  std::optional<std::string> providerId{};
  std::optional<std::string> modelId{};
  std::optional<std::string> thinkingLevel{};
  std::optional<std::string> permissionMode{};
  std::optional<std::string> vodeMode{};
};

inline constexpr std::string_view kVodeModeLocked = "vode mode is fixed after the first message";

// The summary after the write, none for a session that does not exist, or a failure:
// AGENT_BUSY "AGENT_BUSY", CONFLICT kVodeModeLocked, a plan failure "PLAN_CONFIGURATION_BLOCKED",
// a vocabulary message, "mode must be plan or agent" or a database message.
Result<std::optional<records::SessionSummary>> configure_session(db::DbConnection& db, std::string_view id,
                                                                 const ConfigureInput& input);

// Refuses a change of the five settings while a plan or goal waits, an approved plan runs
// or a turn runs. Re-sending the stored values changes nothing and is always allowed.
Status ensure_configuration_unlocked(db::DbConnection& db, std::string_view id, std::string_view mode,
                                     const ConfigureInput& input);

}  // namespace host::sessions
