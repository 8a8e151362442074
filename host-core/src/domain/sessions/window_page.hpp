#pragma once
// A window of a session as session.get answers it, written as JSON text: a plain text
// message's stored line is copied, every other line is decoded and its message encoded. The
// text is the same, byte for byte, as the page that load_message_page builds and
// encode_page_answer writes.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "domain/sessions/message_page.hpp"

namespace host::sessions {

// The {"session": page} answer; none for a session without a live row and for a
// messageAround the transcript lacks. Needs messageLimit.
Result<std::optional<nlohmann::json>> encode_window_answer(StoreContext& ctx, const std::string& session_id,
                                                           const MessagePageParams& params);

}  // namespace host::sessions
