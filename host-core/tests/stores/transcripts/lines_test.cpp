/*
 * Checks the text layer of the transcript store without touching a file: session ids become paths,
 * records become single JSON lines, and a raw line is sorted by its type. Expected lines are
 * compared as whole strings, so member order and left-out members are part of what is held fixed.
 * One test sends a formatted line back through the parser to show that the two sides agree.
 */
#include <gtest/gtest.h>

#include "fixtures.hpp"
#include "stores/transcripts/line_text.hpp"
#include "stores/transcripts/lines.hpp"
#include "stores/transcripts/paths.hpp"

namespace host::transcripts {
namespace {

TEST(SessionFilePath, AcceptsOnlyPlainIds) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The accepted id has upper and lower case, a digit, a dash and an underscore. The refused ones
  // include the empty id, path parts and a letter outside ASCII.
  const Case cases[] = {
      {"Ab-9_z", true}, {"", false}, {"a.b", false}, {"a/b", false}, {"a b", false}, {"caf\xC3\xA9", false},
      {"..", false},
  };
  for (const auto& c : cases) {
    auto path = session_file_path("/data", c.id, ".jsonl");
    EXPECT_EQ(path.has_value(), c.ok) << c.id;
    if (c.ok) {
      EXPECT_EQ(*path, "/data/sessions/" + c.id + ".jsonl");
    } else {
      // The prefix stops after the opening quote because the refused id follows it.
      EXPECT_TRUE(path.error().message.starts_with("invalid session id: \"")) << path.error().message;
    }
  }
}

TEST(LineText, MessageLineKeepsDeclarationOrderAndLeavesOutDefaults) {
  auto r = test::msg("m1", "hi");
  EXPECT_EQ(*format_message_line(r),
            R"({"type":"message","id":"m1","role":"user","blocks":[{"text":"hi","type":"text"}],)"
            R"("createdAt":"2024-01-01T00:00:00.000Z"})");
  // isError is set before toolName, yet toolName comes first in the line: the order follows the
  // record's declaration, not the assignments.
  r.isError = true;
  r.toolName = "Bash";
  r.meta = records::Json{{"status", "done"}};
  EXPECT_EQ(*format_message_line(r),
            R"({"type":"message","id":"m1","role":"user","toolName":"Bash","isError":true,)"
            R"("blocks":[{"text":"hi","type":"text"}],"meta":{"status":"done"},"createdAt":"2024-01-01T00:00:00.000Z"})");
  // A null meta reads back as absent, so it is never written.
  r.meta = records::Json(nullptr);
  EXPECT_EQ(format_message_line(r)->find("meta"), std::string::npos);
}

TEST(LineText, CompactionAndHeaderLines) {
  auto c = test::compaction("c1", "m1");
  // A negative count is written as it stands, neither clamped nor left out.
  c.tokensBefore = -5;
  EXPECT_EQ(*format_compaction_line(c),
            R"({"type":"compaction","id":"c1","summary":"summary","throughMessageId":"m1","tokensBefore":-5,)"
            R"("createdAt":"2024-01-01T00:00:00.000Z"})");
  EXPECT_EQ(format_header_line("s1", "2024-01-01T00:00:00.000Z"),
            R"({"type":"session","schema":1,"sessionId":"s1","createdAt":"2024-01-01T00:00:00.000Z"})");
  // An empty body must not leave a comma behind the type.
  EXPECT_EQ(*envelope_line("revision", "{}"), R"({"type":"revision"})");
  // "[1]" is valid JSON but has no members to put beside the type, so it is refused.
  EXPECT_EQ(envelope_line("revision", "[1]").error().message, "line body must be an object");
}

TEST(LineText, MessageLineDecodesBack) {
  auto r = test::msg("m1", "hi");
  r.meta = records::Json{{"a", 1}};
  // The line carries a "type" member in front of the record's own, and the parser has to accept
  // it.
  auto back = records::parse_message_record(*format_message_line(r));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, r);
}

TEST(ClassifyLine, ReadsTheTopLevelTypeOnly) {
  struct Case {
    const char* line;
    // nullopt stands for a line that gets no type.
    std::optional<LineType> type;
  };
  // In the revision row the nested "message" comes first, but the outer type counts. In the last
  // row the object closes before "type" appears, so that text belongs to no object and the line
  // gets no type.
  const Case cases[] = {
      {R"({"type":"message","id":"x"})", LineType::Message},
      {R"(  {"id":"x", "type" : "compaction"})", LineType::Compaction},
      {R"({"type":"session"})", LineType::Session},
      {R"({"type":"revision_live"})", LineType::RevisionLive},
      {R"({"meta":{"type":"message"},"type":"revision"})", LineType::Revision},
      {R"({"blocks":[{"type":"text"}],"x":"a\"type"})", std::nullopt},
      {R"({"a":"type","type":"message"})", std::nullopt},
      {R"({"type":1})", std::nullopt},
      {R"({"type":"other"})", std::nullopt},
      {R"({"id":"x"})", std::nullopt},
      {"", std::nullopt},
      {"{", std::nullopt},
      {"[1]", std::nullopt},
      {R"({"x":{"y":1}},"type":"message")", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_line(c.line), c.type) << c.line;
}

}  // namespace
}  // namespace host::transcripts
