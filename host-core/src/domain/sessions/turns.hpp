#pragma once
// Turns: one run of the agent in a session. At most one runs per session; its end records
// status, usage, a state revision, the finished-task notification and the change set.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/messages.hpp"
#include "domain/sessions/message_index.hpp"

namespace host::sessions {

// The new turn's id; "AGENT_BUSY" while one runs, "session not found: <id>" without a row.
Result<std::string> begin_turn(db::DbConnection& db, const std::string& session_id,
                               const std::optional<std::string>& provider_id,
                               const std::optional<std::string>& model_id);
// The same inside the caller's open transaction; the caller commits.
Result<std::string> insert_running_turn(db::DbConnection& db, const std::string& session_id,
                                        const std::optional<std::string>& provider_id,
                                        const std::optional<std::string>& model_id);

// "error" and "aborted" stay; anything else is stored as "completed".
std::string normalize_turn_status(std::string_view status);

struct TurnEndResult {
  bool ok = false;
  std::optional<nlohmann::json> notification;  // as the shell gets it
  std::optional<records::UiMessage> recovered;
};

struct FinishTurnInput {
  std::string turn_id{};
  std::string status{};
  std::optional<std::string> error_code{};
  std::optional<nlohmann::json> usage{};
  bool create_notification = true;
  bool recover_inflight = false;
};
Result<TurnEndResult> finish_turn(StoreContext& ctx, const FinishTurnInput& input);
// At start-up: every turn the previous process left running ends "aborted" at `now`, keeping an
// error code it already had.
Status abort_running_turns(db::DbConnection& db, std::int64_t now);

}  // namespace host::sessions
