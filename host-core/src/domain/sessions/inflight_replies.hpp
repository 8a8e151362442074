#pragma once
// The reply a running turn streams, kept as the session's in-flight checkpoint so it
// survives a stop of the shell or the host.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "core/records/messages.hpp"
#include "core/records/session_replies.hpp"
#include "domain/sessions/message_index.hpp"

namespace host::sessions {

using records::InflightMessage;

// True when a checkpoint was written (staged inside a request); false for a blank reply or
// one already stored for good (whose checkpoint is then removed).
Result<bool> save_inflight_message(StoreContext& ctx, const std::string& session_id,
                                   const std::optional<std::string>& turn_id, const records::UiMessage& reply);

// The checkpoint of a turn that is still running (or of no turn), or none.
Result<std::optional<InflightMessage>> get_inflight_message(StoreContext& ctx, const std::string& session_id);

nlohmann::json serialize_inflight_reply(const InflightMessage& reply);

}  // namespace host::sessions
