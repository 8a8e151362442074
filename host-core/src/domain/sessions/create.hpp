#pragma once
// Creating a session row: the one path of the shell, scheduled runs and worker sessions.
#include <optional>
#include <string>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/session_execution.hpp"
#include "core/records/sessions.hpp"

namespace host::sessions {

struct CreateSessionInput {
  std::optional<std::string> title{};
  std::optional<std::string> mode{};
  std::optional<std::string> providerId{};
  std::optional<std::string> modelId{};
  std::optional<std::string> projectPath{};
  std::optional<std::string> projectGroupId{};
  std::optional<std::string> thinkingLevel{};
  std::optional<std::string> permissionMode{};
  std::optional<std::string> vodeMode{};
  std::optional<records::SessionExecution> execution{};
};

// Inserts the row (no transcript, no message) and gives the new session's summary.
Result<records::SessionSummary> create_session(db::DbConnection& db, const CreateSessionInput& input);

}  // namespace host::sessions
