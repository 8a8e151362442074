#pragma once
// A whole session as session.get answers it without a window, written as JSON text while the
// transcript is read: one message is held at a time, never the page as a tree of values, so
// the answer costs little more than its own text. The text is the same, byte for byte, as
// the page that load_message_page builds and serialize_message_page writes.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "domain/sessions/message_index.hpp"
#include "domain/sessions/transcript_cache.hpp"

namespace host::sessions {

// The {"session": page} answer, its page held as written text (records::encoded_text);
// none for a session without a live row.
Result<std::optional<nlohmann::json>> encode_whole_session_answer(StoreContext& ctx, const std::string& session_id,
                                                                  const std::optional<std::uint64_t>& content_limit);

// The {"session": page} answer of a built page, written the same way: the page's messages are
// turned into text one at a time, never into one tree of values with the rest of the page.
nlohmann::json encode_page_answer(MessagePage page);

// The page's text on both sides of its messages: up to and with `"messages":[`, and from the
// list's `]` on. Its messages are ignored.
struct PageText {
  std::string before;
  std::string after;
};
PageText encode_page_text(MessagePage head);

// The {"session": page} answer of a page's text on both sides of its messages and the messages
// as written text, in order.
nlohmann::json encode_page_answer(std::string_view before, std::string_view after,
                                  std::span<const std::string_view> messages);

}  // namespace host::sessions
