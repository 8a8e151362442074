// Transcript, revision and checkpoint lines, read straight from their text.
#include <gtest/gtest.h>

#include "core/records/transcript.hpp"
#include "record_cases.hpp"

namespace host::records {
namespace {

// Builds the record that the shortest complete line reads as, then lets the callback alter it, so
// each case states only its differences. An empty callback gives the plain record, whose blocks
// are an empty array, not null.
MessageRecord message(auto&& change) {
  MessageRecord m{"m1", "user", std::nullopt, false, Json::array(), std::nullopt, "t"};
  change(m);
  return m;
}

TEST(MessageRecord, TranscriptLines) {
  // Each case pairs a line with the record or the error it must give. Errors carry the column
  // where reading stopped: a missing field is noticed at the closing brace (41), a bad value at
  // its last character (39), before the cut-off array is reached. In the array form, the length in
  // the error is the index of the first required element that is absent, not the number given: two
  // elements report 4, because toolName and isError may be left out and blocks, at index 4, may
  // not.
  test::expect_text_cases<MessageRecord>({
      {R"({"type":"message","id":"m1","role":"user","blocks":[],"createdAt":"t"})", message([](auto&) {})},
      {R"({"id":"m1","role":"user","createdAt":"t"})", "missing field `blocks` at line 1 column 41"},
      {R"({"id":"m1","role":"user","isError":null,"blocks":[)", "invalid type: null, expected a boolean at line 1 column 39"},
      {R"({"id":"m1","role":"user","blocks":null,"meta":null,"createdAt":"t"})", message([](auto& m) { m.blocks = nullptr; })},
      {R"({"id":"m1","role":"tool","toolName":"Read","isError":true,"blocks":[{"type":"text"}],"meta":{"k":1},"createdAt":"t"})",
       message([](auto& m) {
         m.role = "tool";
         m.toolName = "Read";
         m.isError = true;
         // The list holds one object and is kept as raw JSON. This is also why a null `blocks` is
         // accepted and stays null, while a missing one is an error.
         m.blocks = Json::array({Json{{"type", "text"}}});
         m.meta = Json{{"k", 1}};
       })},
      {R"(["m1","user"])", "invalid length 4, expected struct MessageRecord with 7 elements at line 1 column 13"},
      {R"(["m1"])", "invalid length 1, expected struct MessageRecord with 7 elements at line 1 column 6"},
      {R"(["m1","user",null,false,[],null])", "invalid length 6, expected struct MessageRecord with 7 elements at line 1 column 32"},
      {R"(["m1","user",null,false,[],null,"t"])", message([](auto&) {})},
      {R"({"id":"m1","role":"user","blocks":[],"createdAt":"t"}x)", "trailing characters at line 1 column 54"},
  });
}

TEST(CompactionRecord, LinesAndParameters) {
  // The five empty values before the time are optional, as is the third; the cases below omit them
  // or pass null and still expect this record.
  CompactionRecord base{"c", "s", std::nullopt, "m9", 100, {}, {}, {}, {}, {}, "t"};
  // Has no braces, so that a case can use the fields alone or append more of them.
  const std::string fields = R"("id":"c","summary":"s","throughMessageId":"m9","tokensBefore":100,"createdAt":"t")";
  // The short array reports 10 because the five optional elements after tokensBefore are passed
  // over and createdAt, at index 10, is the first required one. The integer 9223372036854775808 is
  // one more than a signed 64-bit number can hold, and is refused rather than wrapped or rounded.
  test::expect_text_cases<CompactionRecord>({
      {"{" + fields + "}", base},
      {R"(["c","s",null,"m9",100])", "invalid length 10, expected struct CompactionRecord with 11 elements at line 1 column 23"},
      {R"({"id":"c","tokensBefore":1.5})", "invalid type: floating point `1.5`, expected i64 at line 1 column 28"},
      {R"({"id":"c","tokensBefore":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 44"},
  });
  // The same reader rules apply here, but the messages carry no line or column. Unknown keys such
  // as `extra` are ignored and a null `retainedTail` counts as absent. When several fields are
  // missing, the earliest in the record's order is named: without summary and createdAt, it is
  // summary. A number with a fraction part is refused even when whole, as 12.0 is. Too many array
  // elements have an error of their own.
  test::expect_value_cases<CompactionRecord>({
      {"{" + fields + R"(,"usage":{"inputTokens":10},"details":3,"retainedTail":null,"extra":[]})", [&] {
         // Starts from the base record, so the case also proves that the other fields are
         // unaffected.
         auto c = base;
         c.usage = Json{{"inputTokens", 10}};
         // A bare number is accepted, so `details` isn't limited to objects.
         c.details = Json(3);
         return c;
       }()},
      {R"({"summary":"s","throughMessageId":"m","tokensBefore":1,"createdAt":"t"})", "missing field `id`"},
      {R"({"id":"c","throughMessageId":"m","tokensBefore":1})", "missing field `summary`"},
      {R"({"id":"c","summary":"s","throughMessageId":"m","tokensBefore":-5,"createdAt":5})",
       "invalid type: integer `5`, expected a string"},
      {R"({"id":null,"firstKeptMessageId":null})", "invalid type: null, expected a string"},
      {R"({"tokensBefore":"12"})", "invalid type: string \"12\", expected i64"},
      {R"({"tokensBefore":12.0})", "invalid type: floating point `12.0`, expected i64"},
      {R"(["c","s",null])", "invalid length 3, expected struct CompactionRecord with 11 elements"},
      {R"(["c","s"])", "invalid length 3, expected struct CompactionRecord with 11 elements"},
      {R"(["c","s",null,"m9",100,null,null,null,null,null])", "invalid length 10, expected struct CompactionRecord with 11 elements"},
      {R"(["c","s",null,"m9",100,null,null,null,null,null,"t"])", base},
      {R"(["c","s",null,"m9",100,null,null,null,null,null,"t",1])", "invalid length 12, expected fewer elements in array"},
  });
}

TEST(RevisionRecords, Reading) {
  const std::string msg = R"({"id":"m1","role":"user","blocks":[],"createdAt":"t"})";
  // The last member, turns, is empty here, which is what a line without that key must give. An
  // explicit null is refused, unlike for the optional fields of the other records.
  RevisionRecord rev{"u", 2, "t", {message([](auto&) {})}, {}};
  // Nested messages follow the rules of a message line, and error columns count from the start of
  // the outer line. The second message lacks blocks, and column 159 is its own closing brace: 64
  // characters of prefix, 53 of the first message, a comma and 41 of the second.
  test::expect_text_cases<RevisionRecord>({
      {R"({"type":"revision","rootUserId":"u","revisionIndex":2,"createdAt":"t","messages":[)" + msg + "]}", rev},
      {R"({"rootUserId":"u","revisionIndex":2,"createdAt":"t","messages":[)" + msg + R"(],"turns":{"m1":"a","m1":"b"}})",
       [&] {
         auto r = rev;
         // The line gives the key "m1" twice; the later value replaces the earlier one without an
         // error.
         r.turns = {{"m1", "b"}};
         return r;
       }()},
      {R"({"rootUserId":"u","revisionIndex":2,"createdAt":"t","messages":[],"turns":null})",
       "invalid type: null, expected a map at line 1 column 78"},
      {R"(["u",2,"t",[)" + msg + "]]", rev},
      {R"(["u",2,"t"])", "invalid length 3, expected struct RevisionRecord with 5 elements at line 1 column 11"},
      {R"({"rootUserId":"u","revisionIndex":2,"createdAt":"t","messages":[)" + msg + R"(,{"id":"m2","role":"user","createdAt":"t"}]})",
       "missing field `blocks` at line 1 column 159"},
      {R"({"rootUserId":"u","revisionIndex":2,"createdAt":"t","messages":[5]})",
       "invalid type: integer `5`, expected struct MessageRecord at line 1 column 65"},
  });
  // The `type` key is accepted although the record has no member for it, and createdAt is
  // required.
  test::expect_text_cases<LiveRevisionRecord>({
      {R"({"type":"revision_live","rootUserId":"u","revisionIndex":2,"createdAt":"t"})", LiveRevisionRecord{"u", 2, "t"}},
      {R"({"rootUserId":"u","revisionIndex":2})", "missing field `createdAt` at line 1 column 36"},
  });
}

TEST(InflightRecord, Checkpoint) {
  const std::string msg = R"({"id":"m1","role":"user","blocks":[],"createdAt":"t"})";
  // The unknown key `other` is ignored. The two-element array reports 3 because the third element
  // is optional and savedAt, at index 3, isn't. A message must be a structure, so a plain string
  // is refused at the string's end.
  test::expect_text_cases<InflightRecord>({
      {R"({"schema":1,"sessionId":"s","savedAt":"t","message":)" + msg + R"(,"other":true})",
       InflightRecord{1, "s", std::nullopt, "t", message([](auto&) {})}},
      {R"([1,"s"])", "invalid length 3, expected struct InflightRecord with 5 elements at line 1 column 7"},
      {R"({"schema":1,"sessionId":"s","savedAt":"t","message":"m"})",
       "invalid type: string \"m\", expected struct MessageRecord at line 1 column 55"},
  });
}

}  // namespace
}  // namespace host::records
