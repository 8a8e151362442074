#pragma once
// A plain message's stored line turned into the shell's message by copying its bytes. A line
// as the host's writer puts it (one text block, or one tool-call block, a few text members in
// its meta, every value in the writer's own form) carries each member of the shell's message
// as the very bytes the message encoder would write, so those bytes are copied in the
// encoder's member order. Any other line is left to the decoder.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace host::sessions {

struct CopiedMessage {
  std::string id;    // the message id (written without escapes)
  std::string text;  // the message as JSON text, as serialize_ui_message writes it
};

// None when the line is not of that plain form, or a content limit could cut it (a text longer
// than `content_limit` characters, any tool call). `line` is valid UTF-8 without surrounding blanks.
std::optional<CopiedMessage> copy_plain_message(std::string_view line,
                                                const std::optional<std::uint64_t>& content_limit);

}  // namespace host::sessions
