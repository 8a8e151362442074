#pragma once
// The session.* arms of the dispatcher that create, read, configure, name, delete and run
// sessions, and the common session value of their answers.
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "rpc/dispatch.hpp"
#include "state/host_state.hpp"

namespace host::rpc {

void register_session_methods(MethodTable& table);

// Side chats, files first, then the row; then the in-memory state kept for the session.
// False for an unknown id.
Result<bool> delete_session_everywhere(state::HostState& host, const std::string& session_id);

// What a deleted session leaves in memory (the edit-format views); its folders go with the
// session's files before the row.
void forget_deleted_session(state::HostState& host, const std::string& session_id);

// Opens a turn that delivers a message of another session and claims that message in the
// same transaction. The collaboration store installs it; until then such a turn is refused.
using ClaimMessageForTurn = std::function<Result<std::string>(
    state::HostState&, const std::string& session_id, const std::string& session_message_id,
    const std::optional<std::string>& provider_id, const std::optional<std::string>& model_id)>;
ClaimMessageForTurn& claim_message_for_turn();

}  // namespace host::rpc
