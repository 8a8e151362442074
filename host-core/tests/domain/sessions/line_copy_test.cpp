/*
 * Checks a shortcut that turns a stored transcript line into its UI message without decoding it.
 * copy_plain_message either returns the finished text and the message id or returns nothing, which
 * leaves the line to the slower path. The helper decoded runs that slower path, parse, view and
 * serialise, and its output is the standard the shortcut must meet byte for byte. The shortcut may
 * decline a valid line, but it must not return text that differs or accept a broken line.
 */
#include <gtest/gtest.h>

#include "core/records/json_writer.hpp"
#include "core/records/transcript.hpp"
#include "domain/sessions/line_copy.hpp"
#include "domain/sessions/message_page.hpp"
#include "domain/sessions/ui_messages.hpp"

namespace host::sessions {
namespace {

// The message the decoder and the encoder make of the line, cut to `limit` when one is given.
std::string decoded(std::string_view line, std::optional<std::uint64_t> limit) {
  auto record = records::parse_message_record(line);
  EXPECT_TRUE(record) << line;
  // EXPECT_TRUE does not stop the function, so this keeps a failed parse from being dereferenced
  // below.
  if (!record) return {};
  std::string out;
  records::append_json_text(out, serialize_ui_message(view_of(std::move(*record), limit)));
  return out;
}

TEST(LineCopy, CopiesPlainLinesToTheEncodersBytesAndLeavesTheRest) {
  const std::string at = "\"createdAt\":\"2024-05-01T08:00:00.000Z\"";
  // Holds the short JSON escapes next to a raw 0x7f byte and raw UTF-8, all of which must pass
  // through unchanged. JSON forbids raw bytes only below 0x20, so 0x7f needs no escape, while the
  // 0x01 and 0x1f in the last loop must be refused.
  const std::string text = "\"blocks\":[{\"text\":\"hi \\\" \\\\ \\n\\t\\r\\b\\f \x7f ü 日本\",\"type\":\"text\"}]";
  struct Case {
    // The name matters beyond messages: the loop below treats every case whose name starts with
    // "tool" as a tool call, so a new tool call case needs that prefix.
    std::string name, line;
    // Whether the line is copied when no limit gets in the way. Lines marked false are never given
    // to the decoder here, so they may be invalid JSON, such as the number 01.
    bool copies;
  } cases[] = {
      {"plain", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"user\"," + text + "," + at + "}", true},
      {"members_in_any_order", "{" + at + "," + text + ",\"role\":\"assistant\",\"id\":\"m1\",\"type\":\"message\"}", true},
      {"block_type_first", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"user\",\"blocks\":[{\"type\":\"text\",\"text\":\"abcd\"}]," + at + "}", true},
      {"meta_texts", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"assistant\"," + text +
                         ",\"meta\":{\"status\":\"complete\",\"modelId\":\"m\",\"providerId\":\"p\",\"command\":\"/x\","
                         "\"revisionRootId\":\"r\",\"agentName\":\"a\"}," + at + "}", true},
      {"empty_meta", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"user\"," + text + ",\"meta\":{}," + at + "}", true},
      {"other_role", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"system\"," + text + "," + at + "}", true},
      // Escapes the writer spells otherwise, and members the message shows in another form.
      {"unicode_escape", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"user\",\"blocks\":[{\"text\":\"\\u00e9\",\"type\":\"text\"}]," + at + "}", false},
      {"solidus_escape", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"user\",\"blocks\":[{\"text\":\"a\\/b\",\"type\":\"text\"}]," + at + "}", false},
      {"escaped_id", "{\"type\":\"message\",\"id\":\"m\\\"1\",\"role\":\"user\"," + text + "," + at + "}", false},
      {"is_error", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"user\"," + text + ",\"isError\":true," + at + "}", false},
      {"is_error_false", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"user\"," + text + ",\"isError\":false," + at + "}", false},
      {"two_blocks", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"user\",\"blocks\":[{\"text\":\"a\",\"type\":\"text\"},{\"text\":\"b\",\"type\":\"text\"}]," + at + "}", false},
      {"thinking_block", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"user\",\"blocks\":[{\"text\":\"a\",\"type\":\"thinking\"}]," + at + "}", false},
      {"block_extra_member", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"user\",\"blocks\":[{\"text\":\"a\",\"type\":\"text\",\"x\":1}]," + at + "}", false},
      {"meta_other_member", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"user\"," + text + ",\"meta\":{\"parentToolCallId\":\"c\"}," + at + "}", false},
      {"meta_not_text", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"user\"," + text + ",\"meta\":{\"status\":1}," + at + "}", false},
      {"unknown_member", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"user\"," + text + ",\"x\":\"y\"," + at + "}", false},
      // A tool call shows the members of its block under the message's names.
      {"tool_call", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"tool\",\"toolName\":\"Read\",\"blocks\":[{\"args\":{\"a\":[1,-2,true,null,{}],"
                    "\"b\":\"ü\\n\"},\"callId\":\"c1\",\"completedAt\":\"t\",\"durationMs\":42,\"isError\":false,\"name\":\"Read\",\"result\":"
                    "{\"lines\":[\"x\"],\"ok\":true},\"status\":\"done\",\"text\":\"out\",\"type\":\"tool_call\"}],\"meta\":{\"modelId\":\"m\"}," + at + "}", true},
      {"tool_call_bare", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"tool\",\"blocks\":[{\"result\":\"ok\",\"type\":\"tool_call\"}]," + at + "}", true},
      {"tool_plan", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"tool\",\"toolName\":\"SubmitPlan\",\"blocks\":[{\"callId\":\"c\",\"type\":\"tool_call\"}]," + at + "}", false},
      {"tool_float", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"tool\",\"blocks\":[{\"result\":2.5,\"type\":\"tool_call\"}]," + at + "}", false},
      {"tool_unsorted_args", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"tool\",\"blocks\":[{\"args\":{\"b\":1,\"a\":2},\"type\":\"tool_call\"}]," + at + "}", false},
      {"tool_leading_zero", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"tool\",\"blocks\":[{\"args\":[01],\"type\":\"tool_call\"}]," + at + "}", false},
      {"tool_minus_zero", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"tool\",\"blocks\":[{\"args\":[-0],\"type\":\"tool_call\"}]," + at + "}", false},
      {"tool_null_args", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"tool\",\"blocks\":[{\"args\":null,\"type\":\"tool_call\"}]," + at + "}", false},
      {"tool_text_call_id", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"tool\",\"blocks\":[{\"callId\":7,\"type\":\"tool_call\"}]," + at + "}", false},
      {"tool_text_block", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"tool\"," + text + "," + at + "}", false},
      {"tool_name_on_user", "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"user\",\"toolName\":\"Read\"," + text + "," + at + "}", false},
      {"blank_between", "{\"type\": \"message\",\"id\":\"m1\",\"role\":\"user\"," + text + "," + at + "}", false},
  };
  for (const auto& c : cases) {
    // Tries no limit, one longer than all the texts here and one shorter than them. Even "abcd"
    // has 4 characters, so a limit of 3 would cut it.
    for (auto limit : {std::optional<std::uint64_t>(), std::optional<std::uint64_t>(1000), std::optional<std::uint64_t>(3)}) {
      auto copied = copy_plain_message(c.line, limit);
      // A limit may cut a tool call's values, and a text that is too long.
      const bool cut = limit && (c.name.starts_with("tool") || *limit < 100);
      // With a limit of 1000 a plain text line is still copied, but a tool call is declined
      // however short it is, because its values might need cutting. With 3 nothing is copied. In
      // the failure output, limit 0 means that none was given.
      EXPECT_EQ(copied.has_value(), c.copies && !cut) << c.name << " limit " << limit.value_or(0);
      if (copied) {
        // Compares the raw text, not parsed JSON, so a difference in member order or escaping also
        // fails. The same limit goes to both sides, which shows that a limit of 1000 leaves the
        // decoded message uncut as well.
        EXPECT_EQ(copied->text, decoded(c.line, limit)) << c.name;
        // The id is returned apart from the text, so it needs its own check; a line with an
        // escaped id is declined, as the "escaped_id" case shows.
        EXPECT_EQ(copied->id, "m1") << c.name;
      }
    }
  }
  // A member given twice and a line that is no record are left to the decoder, which refuses them.
  for (std::string bad : {"{\"type\":\"message\",\"id\":\"m1\",\"id\":\"m2\",\"role\":\"user\"," + text + "," + at + "}",
                          "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"user\"," + text + "}",
                          "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"user\"," + text + "," + at + "}x",
                          "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"user\",\"blocks\":[{\"text\":\"a\n\",\"type\":\"text\"}]," + at + "}",
                          "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"user\",\"blocks\":[{\"text\":\"abcdefghijklmnopqrs\x01tuvwxyz\",\"type\":\"text\"}]," + at + "}",
                          "{\"type\":\"message\",\"id\":\"m1\",\"role\":\"user\",\"blocks\":[{\"text\":\"abcdefghijklmnopqrs\x1ftuvwxyz\",\"type\":\"text\"}]," + at + "}"})
    EXPECT_FALSE(copy_plain_message(bad, {})) << bad;
}

}  // namespace
}  // namespace host::sessions
