// Chat messages with their attachments, skill mentions and usage.
#include <gtest/gtest.h>

#include "core/records/messages.hpp"
#include "record_cases.hpp"

namespace host::records {
namespace {

// Decodes chat messages from JSON and writes them back, holding each result against a full record
// or an exact error text. Most inputs go through test::expect_value_cases, which parses the text
// first and then decodes the value. The expected records start from minimal() and are altered by
// changed(), while the inputs start from kBase or message_array(), so the values in these four
// must agree. The last test goes the other way, from record to text, and reads that text back with
// decode_text.
UiMessage minimal() {
  UiMessage m;
  m.id = "m1";
  m.role = "user";
  m.content = "hi";
  m.createdAt = "t";
  return m;
}

// Works on a fresh record for each call, so a case names only what differs from minimal() and
// cannot affect another case. The callable has to take its argument by reference, or its edit is
// lost with the copy.
UiMessage changed(auto&& change) {
  auto m = minimal();
  change(m);
  return m;
}

// n positional elements: id, role, content, then nulls, with createdAt at position 9.
std::string message_array(int n) {
  std::string s = "[";
  // Position 9 exists only when n is at least 10. With n = 5 the text is
  // ["m1","user","hi",null,null], and decoding fails with length 9: positions 5 to 8 may be
  // absent, and createdAt at 9 is the first that may not.
  for (int i = 0; i < n; ++i) {
    if (i > 0) s += ",";
    s += i == 0 ? "\"m1\"" : i == 1 ? "\"user\"" : i == 2 ? "\"hi\"" : i == 9 ? "\"t\"" : "null";
  }
  return s + "]";
}

// Kept without braces so that a case can append members before closing the object. The values must
// equal those in minimal(), since the plain cases compare the two.
const std::string kBase = R"("id":"m1","role":"user","content":"hi","createdAt":"t")";

TEST(UiMessage, Decoding) {
  // A wrong type met while reading outranks a missing member: {"content":5} reports the integer,
  // not the absent id. Names are matched exactly, so ID and created_at count as unknown and the
  // real member is then missing. For skillMentions, null gives no list at all, while [] gives a
  // list that is present and empty.
  test::expect_value_cases<UiMessage>({
      {"{" + kBase + "}", minimal()},
      {R"({"id":"m1","role":"user","content":"","createdAt":"t"})", changed([](UiMessage& m) { m.content = ""; })},
      {"{" + kBase + R"(,"extra":[1],"command":null,"error":null,"toolArgs":"ls"})",
       changed([](UiMessage& m) { m.toolArgs = Json("ls"); })},
      {"{" + kBase + R"(,"voiceOrigin":5,"sessionMessage":{"any":["shape"]}})", changed([](UiMessage& m) {
         m.voiceOrigin = Json(5);
         // The inner braces make an array and the outer ones an object, which gives
         // {"any":["shape"]} as in the input.
         m.sessionMessage = Json{{"any", {"shape"}}};
       })},
      {R"({"id":"m1","role":"user","content":"hi"})", "missing field `createdAt`"},
      {R"({"ID":"m1","role":"user","content":"hi","createdAt":"t"})", "missing field `id`"},
      {R"({"id":"m1","role":"user","content":"hi","created_at":"t"})", "missing field `createdAt`"},
      {R"({"role":"user","createdAt":"t"})", "missing field `id`"},
      {R"({"id":"m1","role":"user","content":"hi","createdAt":5})", "invalid type: integer `5`, expected a string"},
      {R"({"id":"m1","role":"user","content":null,"createdAt":"t"})", "invalid type: null, expected a string"},
      {R"({"content":5})", "invalid type: integer `5`, expected a string"},
      {"{" + kBase + R"(,"revisionCount":2.0})", "invalid type: floating point `2.0`, expected i64"},
      {"{" + kBase + R"(,"steering":"true"})", "invalid type: string \"true\", expected a boolean"},
      // Skill mentions.
      {"{" + kBase + R"(,"skillMentions":null})", minimal()},
      {"{" + kBase + R"(,"skillMentions":[]})", changed([](UiMessage& m) { m.skillMentions.emplace(); })},
      {"{" + kBase + R"(,"skillMentions":[{"start":0,"end":4,"id":"s"},[5,9,"t"]]})", changed([](UiMessage& m) {
         // The first mention is read from an object and the second from a three-element array; one
         // list may mix both forms.
         m.skillMentions = std::vector<SkillMention>{{0, 4, "s"}, {5, 9, "t"}};
       })},
      {"{" + kBase + R"(,"skillMentions":[{"start":0,"end":4}]})", "missing field `id`"},
      {"{" + kBase + R"(,"skillMentions":[{"start":-1,"end":4,"id":"s"}]})", "invalid value: integer `-1`, expected usize"},
      {"{" + kBase + R"(,"skillMentions":[[1,2]]})", "invalid length 2, expected struct SkillMention with 3 elements"},
      {"{" + kBase + R"(,"skillMentions":{}})", "invalid type: map, expected a sequence"},
      // Attachments.
      {"{" + kBase + R"(,"attachments":[{"kind":"file","name":"a","ref":"r","size":-1}]})", changed([](UiMessage& m) {
         // The size is signed, so -1 is kept, whereas a skill mention's start of -1 is refused as
         // not a usize. Optional members that the input leaves out stay empty.
         m.attachments = std::vector<MessageAttachment>{{"file", "a", "r", std::nullopt, -1, std::nullopt, std::nullopt}};
       })},
      {"{" + kBase + R"(,"attachments":[{"kind":"file","name":"a"}]})", "missing field `ref`"},
      {"{" + kBase + R"(,"attachments":[{"kind":"f","name":"a","ref":"r","size":1.5}]})",
       "invalid type: floating point `1.5`, expected i64"},
      {"{" + kBase + R"(,"attachments":[["f","a","r",null,null,null]]})",
       "invalid length 6, expected struct MessageAttachment with 7 elements"},
      {"{" + kBase + R"(,"attachments":[{"kind":"f","name":"a","ref":"r"},{"kind":1}]})",
       "invalid type: integer `1`, expected a string"},
      // Usage.
      {"{" + kBase + R"(,"usage":{"inputTokens":1,"outputTokens":2,"totalTokens":3,"cost":{"usd":0.5}}})",
       changed([](UiMessage& m) { m.usage = MessageUsage{1, 2, {}, {}, {}, 3, {{"cost", Json{{"usd", 0.5}}}}}; })},
      {"{" + kBase + R"(,"usage":{"inputTokens":1,"outputTokens":2}})", "missing field `totalTokens`"},
      {"{" + kBase + R"(,"usage":{"totalTokens":1}})", "missing field `inputTokens`"},
      {"{" + kBase + R"(,"usage":[1,2,3]})", "invalid type: sequence, expected struct MessageUsage"},
      // Array form: positions 3 to 8, 30, 32 and 33 may end.
      {message_array(32), minimal()},
      {message_array(34), minimal()},
      {message_array(3), "invalid length 9, expected struct UiMessage with 34 elements"},
      {message_array(5), "invalid length 9, expected struct UiMessage with 34 elements"},
      {message_array(31), "invalid length 31, expected struct UiMessage with 34 elements"},
      {message_array(35), "invalid length 35, expected fewer elements in array"},
      {"true", "invalid type: boolean `true`, expected struct UiMessage"},
  });
}

TEST(UiMessage, ListsReportTheFailingElementAlone) {
  // The third element lacks role, content and createdAt; role is the one reported. The text
  // carries no index, and the two good elements before it do not yield a partial list.
  auto list = decode_value<std::vector<UiMessage>>(
      test::parse_or_fail("[{" + kBase + "},{" + kBase + "},{\"id\":\"x\"}]"));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(), "missing field `role`");
  auto empty = decode_value<std::vector<UiMessage>>(Json::array());
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(UiMessage, EncodingRoundTrips) {
  auto m = changed([](UiMessage& m) {
    // The last member holds usage keys that have no field of their own. They are written at the
    // same level as the named counts, so alpha comes first and zeta last in the sorted text.
    m.usage = MessageUsage{1, 2, 7, {}, {}, 3, {{"zeta", Json("kept")}, {"alpha", Json(1)}}};
    m.toolArgs = Json{{"cmd", "ls"}};
    // A false that was set is written, while optional members never set are left out of the text.
    m.isError = false;
  });
  auto text = to_json_text(encode(m));
  EXPECT_EQ(text,
            R"({"content":"hi","createdAt":"t","id":"m1","isError":false,"role":"user","toolArgs":{"cmd":"ls"},)"
            R"("usage":{"alpha":1,"cacheReadTokens":7,"inputTokens":1,"outputTokens":2,"totalTokens":3,"zeta":"kept"}})");
  // Reads through the text path, which the table above does not use.
  auto back = decode_text<UiMessage>(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_TRUE(*back == m);
}

}  // namespace
}  // namespace host::records
