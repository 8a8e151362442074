/*
 * Checks the in-memory conversions between a stored transcript record and the message shown for
 * it. Records are built into messages, messages are turned back into records with their search
 * text, and a round trip through both shows what is lost on the way. The later tests cut long text
 * to a character budget, give copied entries fresh ids and merge entries that share an id. No
 * database or file is opened here, so a test needs nothing but the values it builds.
 */
#include <gtest/gtest.h>

#include "domain/sessions/ui_messages.hpp"

namespace host::sessions {
namespace {

using records::Json;

// The id and time are fixed, so a test that needs a second entry must set another id itself.
// Blocks may be any JSON value, which lets a test pass an object or a string where an array
// belongs.
records::MessageRecord record(std::string role, Json blocks, std::optional<Json> meta = std::nullopt) {
  records::MessageRecord r;
  r.id = "m1";
  r.role = std::move(role);
  r.blocks = std::move(blocks);
  r.meta = std::move(meta);
  r.createdAt = "2024-01-01T00:00:00.000Z";
  return r;
}

// Uses the same id and time as record, and leaves the optional members unset so that a result
// shows just what the test added.
records::UiMessage ui(std::string role, std::string content) {
  records::UiMessage m;
  m.id = "m1";
  m.role = std::move(role);
  m.content = std::move(content);
  m.createdAt = "2024-01-01T00:00:00.000Z";
  return m;
}

TEST(BuildUiMessage, JoinsTextAndThinkingBlocks) {
  // Thinking parts join to "ab" although text stands between them, and the part whose text is the
  // number 5 adds nothing. The first hostedSearch block wins and loses its type member, leaving q
  // 1.
  auto m = build_ui_message(record("assistant", Json::parse(R"([{"type":"thinking","text":"a"},{"type":"text","text":"Hel"},
      {"type":"text","text":"lo"},{"type":"thinking","text":"b"},{"type":"thinking","text":5},
      {"type":"hostedSearch","q":1},{"type":"hostedSearch","q":2}])")));
  EXPECT_EQ(m.content, "Hello");
  EXPECT_EQ(m.thinking, "ab");
  EXPECT_EQ(m.hostedSearch, Json::parse(R"({"q":1})"));

  // Blocks that are no array give an empty message, not a failure, even when the object itself
  // looks like a text block.
  for (const char* blocks : {R"({"type":"text"})", R"("text")"}) {
    auto odd = build_ui_message(record("assistant", Json::parse(blocks)));
    EXPECT_EQ(odd.content, "");
    EXPECT_FALSE(odd.thinking || odd.attachments || odd.hostedSearch);
  }
}

TEST(BuildUiMessage, ReadsMetaMembersByKind) {
  struct Case {
    const char* meta;
    std::function<void(const records::UiMessage&)> check;
  };
  // A total that is absent or not a whole number, such as 2.5, is replaced by the sum 10 + 5 = 15.
  // Usage without outputTokens is dropped whole, while an unknown member such as cost lives on
  // into the serialized form.
  const Case cases[] = {
      {R"({"usage":{"inputTokens":10,"outputTokens":5}})", [](auto& m) { EXPECT_EQ(m.usage->totalTokens, 15); }},
      {R"({"usage":{"inputTokens":10,"outputTokens":5,"totalTokens":2.5}})",
       [](auto& m) { EXPECT_EQ(m.usage->totalTokens, 15); }},
      {R"({"usage":{"inputTokens":10}})", [](auto& m) { EXPECT_FALSE(m.usage); }},
      {R"({"usage":{"inputTokens":10,"outputTokens":5,"cost":3}})",
       [](auto& m) { EXPECT_EQ(serialize_message_usage(*m.usage)["cost"], 3); }},
      {R"({"revisionCount":-1})", [](auto& m) { EXPECT_EQ(m.revisionCount, -1); }},
      {R"({"revisionCount":18446744073709551615})", [](auto& m) { EXPECT_FALSE(m.revisionCount); }},
      {R"({"revisionCount":2.0})", [](auto& m) { EXPECT_FALSE(m.revisionCount); }},
      {R"({"command":7})", [](auto& m) { EXPECT_FALSE(m.command); }},
      {R"({"sessionMessage":null})",
       [](auto& m) { EXPECT_TRUE(serialize_ui_message(m).at("sessionMessage").is_null()); }},
      {R"({"skillMentions":[{"start":0,"end":2,"id":"s"},{"start":"x"}]})",
       [](auto& m) { EXPECT_FALSE(m.skillMentions); }},
      {R"({"skillMentions":[[0,2,"s"]]})", [](auto& m) { EXPECT_EQ(m.skillMentions->at(0).id, "s"); }},
      {R"({"steering":"yes","status":"streaming"})", [](auto& m) {
         // A member of the wrong kind is dropped alone: the string "yes" is no steering flag, yet
         // the status beside it is still read.
         EXPECT_FALSE(m.steering);
         EXPECT_EQ(m.status, "streaming");
       }},
  };
  for (const auto& c : cases) c.check(build_ui_message(record("user", Json::array(), Json::parse(c.meta))));
}

TEST(BuildUiMessage, ToolEntriesReadTheirFirstToolBlock) {
  // The attachment comes first and a second call follows, so the values below must come from the
  // first tool_call block, c1, and not from block 0 or the last call.
  auto r = record("tool", Json::parse(R"([{"type":"attachment","kind":"k","name":"n","ref":"r"},
      {"type":"tool_call","callId":"c1","args":{"a":1},"result":null,"durationMs":7,"status":"done","text":"out"},
      {"type":"tool_call","callId":"c2"}])"),
                  Json::parse(R"({"modelSystem":{"x":1}})"));
  r.toolName = "Bash";
  auto m = build_ui_message(r);
  EXPECT_EQ(m.content, "out");
  EXPECT_EQ(m.toolCallId, "c1");
  EXPECT_EQ(m.toolArgs, Json::parse(R"({"a":1})"));
  EXPECT_EQ(m.toolResult, Json(nullptr));
  EXPECT_EQ(m.toolDurationMs, 7);
  EXPECT_EQ(m.toolName, "Bash");
  // The record holds both an attachment block and a modelSystem member, but a tool entry passes
  // neither on.
  EXPECT_FALSE(m.attachments || m.modelSystem);

  auto bare = build_ui_message(record("tool", Json::array()));
  EXPECT_EQ(bare.content, "");
  EXPECT_FALSE(bare.toolCallId);

  // Just the role changes here; the record still has its toolName.
  r.role = "assistant";
  EXPECT_FALSE(build_ui_message(r).toolName);  // only tool entries carry it
}

TEST(UiMessageToRecord, BuildsBlocksMetaAndSearchText) {
  auto plain = ui("user", "");
  // An empty message still gets one text block. Its search text is "" when it comes from the
  // message, but searchable_text finds none in the finished record.
  auto [rec, text] = ui_message_to_record(plain);
  EXPECT_EQ(rec.blocks, Json::parse(R"([{"type":"text","text":""}])"));
  EXPECT_FALSE(rec.meta);
  EXPECT_EQ(text, "");
  EXPECT_EQ(searchable_text(rec), std::nullopt);

  auto tool = ui("tool", "");
  tool.toolCallId = "c1";
  tool.toolName = "Read";
  // A false error flag must leave the record's isError unset or false, so the check below fails if
  // it turns into an error.
  tool.isError = false;
  auto [trec, ttext] = ui_message_to_record(tool);
  // Empty tool content adds no text member to the block, and the search text is absent, unlike the
  // "" of the empty user message above.
  EXPECT_EQ(trec.blocks, Json::parse(R"([{"type":"tool_call","callId":"c1","name":"Read"}])"));
  EXPECT_FALSE(trec.isError);
  EXPECT_EQ(ttext, std::nullopt);
}

TEST(UiMessageToRecord, RoundTripKeepsEverythingButTheDocumentedLosses) {
  auto m = ui("assistant", "hi");
  m.thinking = "hmm";
  // The type member is expected to be lost, since the block uses that name for its own kind.
  m.hostedSearch = Json::parse(R"({"q":"x","type":"ignored"})");
  m.attachments = std::vector<records::MessageAttachment>{{"file", "a.txt", "ref1", "text/plain", 12, std::nullopt, std::nullopt}};
  m.usage = records::MessageUsage{1, 2, std::nullopt, 4, std::nullopt, 3, {{"cost", 9}}};
  m.skillMentions = std::vector<records::SkillMention>{{0, 2, "sk"}};
  m.sessionMessage = Json(nullptr);
  m.revisionCount = -3;
  m.isError = true;
  m.modelSystem = Json::parse(R"({"v":1})");
  auto back = build_ui_message(ui_message_to_record(m).first);
  auto want = m;
  want.hostedSearch = Json::parse(R"({"q":"x"})");
  // Compared in serialized form, against a copy of the message in which hostedSearch alone was
  // changed.
  EXPECT_EQ(serialize_ui_message(back), serialize_ui_message(want));

  auto tool = ui("tool", "result text");
  tool.toolCallId = "c";
  tool.toolArgs = Json::parse("[1]");
  tool.toolStatus = "ok";
  tool.toolName = "T";
  // No loss is expected for this tool message, so the two values are compared whole.
  EXPECT_EQ(build_ui_message(ui_message_to_record(tool).first), tool);
}

TEST(DisplayCuts, CountCharactersAndShareABudget) {
  const std::string marker(kTruncationMarker);
  EXPECT_EQ(char_count(marker), 69u);
  auto [cut, was] = truncate_text_for_display(std::string(150, 'x'), 100);
  EXPECT_TRUE(was);
  // The limit includes the marker: 100 - 69 leaves 31 characters of the text.
  EXPECT_EQ(cut, std::string(31, 'x') + marker);
  // A limit shorter than the marker keeps none of the text, just the first 10 characters of the
  // marker.
  EXPECT_EQ(truncate_text_for_display(std::string(150, 'x'), 10).first, marker.substr(0, 10));
  EXPECT_EQ(truncate_text_for_display(std::string(100, 'x'), 100), std::pair(std::string(100, 'x'), false));
  std::string wide;
  // Two bytes make one character here, so the string is 160 bytes but 80 characters long. With a
  // limit of 75 the cut keeps 75 - 69 = 6 characters and splits none.
  for (int i = 0; i < 80; ++i) wide += "\xC3\xA9";
  EXPECT_EQ(truncate_text_for_display(wide, 75).first, "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9" + marker);

  // The budget is shared and runs down: a takes 40 of 200, b is cut to the remaining 160 (91 +
  // 69), and c then gets nothing. The number is neither changed nor counted.
  std::uint64_t budget = 200;
  Json a = std::string(40, 'a'), b = std::string(300, 'b'), c = "ccc", n = 5;
  truncate_string_value_for_display(a, budget);
  EXPECT_EQ(budget, 160u);
  truncate_string_value_for_display(b, budget);
  EXPECT_EQ(b, std::string(91, 'b') + marker);
  EXPECT_EQ(budget, 0u);
  truncate_string_value_for_display(c, budget);
  EXPECT_EQ(c, "");
  truncate_string_value_for_display(n, budget);
  EXPECT_EQ(n, 5);
  budget = 50;
  Json d = std::string(300, 'd');
  truncate_string_value_for_display(d, budget);
  EXPECT_EQ(d, marker.substr(0, 50));
}

TEST(BranchIds, SharedCallIdsMapOnceAndEveryIdIsFresh) {
  // The two ids in this block differ, so they must map to two new ids, while b repeats c1 and must
  // get the same new one.
  auto a = record("assistant", Json::parse(R"([{"type":"tool_call","callId":"c1","toolCallId":"c2"}])"),
                  Json::parse(R"({"revisionCount":2,"modelSystem":{"beforeMessageId":"m2"}})"));
  auto b = record("tool", Json::parse(R"([{"type":"tool_call","callId":"c1","result":{"details":{"review":{"reversible":true}}}}])"),
                  Json::parse(R"({"activeRevision":1})"));
  b.id = "m2";
  // Passing a twice must still give two entries, because repeated ids are merged before new ones
  // are handed out.
  auto copy = assign_branch_ids({a, b, a});
  ASSERT_EQ(copy.entries.size(), 2u);
  EXPECT_EQ(copy.call_ids.size(), 2u);
  const auto& c1 = copy.call_ids.at("c1");
  EXPECT_EQ(copy.entries[0].blocks[0]["callId"], c1);
  EXPECT_EQ(copy.entries[1].blocks[0]["callId"], c1);
  EXPECT_EQ(copy.entries[0].blocks[0]["toolCallId"], copy.call_ids.at("c2"));
  // revisionCount is gone and beforeMessageId points at the new id of b, so the copy does not
  // refer to a message of the source.
  EXPECT_EQ(copy.entries[0].meta, Json::parse(R"({"modelSystem":{"beforeMessageId":")" + copy.message_ids.at("m2") + "\"}}"));
  // activeRevision was the one member, and without it no meta is left at all.
  EXPECT_FALSE(copy.entries[1].meta);
  EXPECT_EQ(copy.entries[1].blocks[0]["result"]["details"]["review"]["reversible"], false);
  for (const auto& e : copy.entries) {
    EXPECT_NE(e.id, "m1");
    EXPECT_NE(e.id, "m2");
    // A UUID has 36 characters, and index 14, after 8 + 1 + 4 + 1 characters, holds its version
    // digit.
    ASSERT_EQ(e.id.size(), 36u);
    EXPECT_EQ(e.id[14], '4');
  }
}

TEST(Dedupe, KeepsFirstPlaceAndLastContent) {
  auto a = record("user", Json::array());
  auto b = a;
  b.id = "m2";
  // a2 keeps the id m1, so it must take the place of a ahead of b, not its own place at the end.
  auto a2 = a;
  a2.createdAt = "later";
  auto out = dedupe_entries_by_id({a, b, a2});
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0], a2);
  EXPECT_EQ(out[1], b);
  EXPECT_TRUE(dedupe_entries_by_id({}).empty());
}

}  // namespace
}  // namespace host::sessions
