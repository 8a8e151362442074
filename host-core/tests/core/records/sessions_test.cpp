// Session rows, where a session runs, queued inputs and tool-call parameters.
#include <gtest/gtest.h>

#include "core/records/sessions.hpp"
#include "record_cases.hpp"

namespace host::records {
namespace {

// Decodes and encodes session rows, the place a session runs, queued inputs and tool-call
// parameters. Each group has a base record and a matching JSON fragment, and a case adds one
// member or one error to them. Value cases parse the text before decoding; text cases decode it
// directly, and their errors also carry a line and column. The array forms fix the position of
// every member, so a change in member order breaks them.
SessionSummary summary() {
  SessionSummary s;
  s.id = "s1";
  s.title = "T";
  s.mode = "agent";
  s.updatedAt = "u";
  s.createdAt = "c";
  return s;
}

// Holds the same five values as summary() and has no braces, so cases can append members. The two
// must be changed together.
const std::string kSummary = R"("id":"s1","title":"T","mode":"agent","updatedAt":"u","createdAt":"c")";

TEST(SessionSummary, Decoding) {
  // Puts an execution into a fresh base row, so each expected record differs from summary() in
  // that member alone.
  auto executing = [](SessionExecution e) {
    auto s = summary();
    s.execution = std::move(e);
    return s;
  };
  // A null execution means none, but null is refused for sideChat and messageCount, which may only
  // be left out. Unknown keys inside execution are ignored. In array form the first 14 of 16
  // positions suffice. ["s1","T"] fails with length 3, since messageCount at position 2 may be
  // absent and position 3 may not.
  test::expect_value_cases<SessionSummary>({
      {"{" + kSummary + "}", summary()},
      {"{" + kSummary + R"(,"sideChat":null})", "invalid type: null, expected a boolean"},
      {"{" + kSummary + R"(,"messageCount":null})", "invalid type: null, expected i64"},
      {"{" + kSummary + R"(,"execution":{"kind":"local","extra":1}})", executing(SessionExecution::local())},
      {"{" + kSummary + R"(,"execution":{"workingDir":"/w","kind":"host","hostKey":"h"}})",
       executing(SessionExecution::host("h", "/w"))},
      {"{" + kSummary + R"(,"execution":{"kind":"host","hostKey":"h"}})", "missing field `workingDir`"},
      {"{" + kSummary + R"(,"execution":null})", summary()},
      {R"(["s1","T",0,null,null,null,null,null,"agent",null,"off","inherit","u","c"])", summary()},
      {R"(["s1","T",0,null,null,null,null,null,"agent",null,"off","inherit","u","c",true])", [] {
         // The fifteenth element, at position 14, is sideChat.
         auto s = summary();
         s.sideChat = true;
         return s;
       }()},
      {R"(["s1","T",0,null,null,null,null,null,"agent",null,"off","inherit","u"])",
       "invalid length 13, expected struct SessionSummary with 16 elements"},
      {R"(["s1","T"])", "invalid length 3, expected struct SessionSummary with 16 elements"},
  });
}

TEST(SessionSummary, Encoding) {
  auto full = summary();
  full.messageCount = 4;
  full.projectPath = "/p";
  full.projectGroupId = "g";
  full.execution = SessionExecution::host("h", "/w");
  full.modelId = "m";
  full.providerId = "pr";
  full.vodeMode = "code";
  full.sideChat = true;
  auto local = summary();
  // An execution set to local is still written, as {"kind":"local"}, while a row without one has
  // no execution member. The two rows are therefore distinct records.
  local.execution = SessionExecution::local();
  // The permission mode "inherit" and thinking level "off" are not set by summary(); they are the
  // record's defaults and are written all the same.
  const std::pair<SessionSummary, std::string> cases[] = {
      // None written as null for the project path, model and provider; left out for the rest.
      {summary(),
       R"({"createdAt":"c","id":"s1","messageCount":0,"mode":"agent","modelId":null,"permissionMode":"inherit",)"
       R"("projectPath":null,"providerId":null,"scheduledRun":false,"sideChat":false,"thinkingLevel":"off",)"
       R"("title":"T","updatedAt":"u"})"},
      {full,
       R"({"createdAt":"c","execution":{"hostKey":"h","kind":"host","workingDir":"/w"},"id":"s1",)"
       R"("messageCount":4,"mode":"agent","modelId":"m","permissionMode":"inherit","projectGroupId":"g",)"
       R"("projectPath":"/p","providerId":"pr","scheduledRun":false,"sideChat":true,"thinkingLevel":"off",)"
       R"("title":"T","updatedAt":"u","vodeMode":"code"})"},
      {local,
       R"({"createdAt":"c","execution":{"kind":"local"},"id":"s1","messageCount":0,"mode":"agent",)"
       R"("modelId":null,"permissionMode":"inherit","projectPath":null,"providerId":null,"scheduledRun":false,)"
       R"("sideChat":false,"thinkingLevel":"off","title":"T","updatedAt":"u"})"},
  };
  for (const auto& [record, text] : cases) EXPECT_EQ(to_json_text(encode(record)), text);
}

TEST(SessionExecution, TaggedUnion) {
  // In array form the first element is the tag, and the lengths in errors count only what follows
  // it: ["host","h"] is length 1 and ["local",1] is length 1 where 0 is expected. When both host
  // members are missing, hostKey is the one reported. Unknown keys in an object are ignored.
  test::expect_value_cases<SessionExecution>({
      {R"({"kind":"local"})", SessionExecution::local()},
      {R"({"kind":"host","hostKey":"h","workingDir":"/w","other":1})", SessionExecution::host("h", "/w")},
      {"{}", "missing field `kind`"},
      {R"({"kind":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"({"kind":"remote"})", "unknown variant `remote`, expected `local` or `host`"},
      {R"({"kind":"host","workingDir":"/w"})", "missing field `hostKey`"},
      {R"({"kind":"host"})", "missing field `hostKey`"},
      {R"({"kind":"host","hostKey":1,"workingDir":"/w"})", "invalid type: integer `1`, expected a string"},
      {R"(["local"])", SessionExecution::local()},
      {R"(["host","h","/w"])", SessionExecution::host("h", "/w")},
      {"[]", "missing field `kind`"},
      {R"(["local",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["host","h"])", "invalid length 1, expected struct variant SessionExecution::Host with 2 elements"},
      {R"(["host"])", "invalid length 0, expected struct variant SessionExecution::Host with 2 elements"},
      {R"(["host","h","/w","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"("local")", "invalid type: string \"local\", expected internally tagged enum SessionExecution"},
  });
  // The tag need not come first, as the case starting with hostKey shows. A repeated kind is
  // reported at column 22, where the second key ends, but a repeated hostKey only at column 61,
  // the closing brace. An unknown variant is reported where its value ends, at column 16.
  test::expect_text_cases<SessionExecution>({
      {R"({"hostKey":"h","kind":"host","workingDir":"/w"})", SessionExecution::host("h", "/w")},
      {R"(["host","h","/w"])", SessionExecution::host("h", "/w")},
      {R"({"kind":"local","kind":"host"})", "duplicate field `kind` at line 1 column 22"},
      {R"({"kind":"host","hostKey":"a","hostKey":"b","workingDir":"/w"})", "duplicate field `hostKey` at line 1 column 61"},
      {R"({"kind":"host","hostKey":"h"})", "missing field `workingDir` at line 1 column 29"},
      {R"({"kind":"remote"})", "unknown variant `remote`, expected `local` or `host` at line 1 column 16"},
      {"{}", "missing field `kind` at line 1 column 2"},
      {"3", "invalid type: integer `3`, expected internally tagged enum SessionExecution at line 1 column 1"},
  });
  // The tag is written in name order like any other member, so hostKey precedes kind. A reader of
  // this output must not expect kind first.
  EXPECT_EQ(to_json_text(encode(SessionExecution::host("h", "/w"))), R"({"hostKey":"h","kind":"host","workingDir":"/w"})");
  EXPECT_EQ(to_json_text(encode(SessionExecution::local())), R"({"kind":"local"})");
}

QueuedTurnInput queued() {
  QueuedTurnInput q;
  q.sessionId = "s";
  q.principal = "p";
  q.inputHash = "h";
  q.content = "c";
  q.permissionMode = "ask";
  return q;
}

TEST(QueuedTurnInput, Decoding) {
  // Repeats the values of queued() without braces, for cases to extend.
  const std::string base = R"("sessionId":"s","principal":"p","inputHash":"h","content":"c","permissionMode":"ask")";
  // In array form all 11 positions are needed, because the last one, permissionMode, is required;
  // ten elements fail with length 10. The nulls at positions 0, 3 and 6 to 9 leave their members
  // empty, so the result equals queued().
  test::expect_value_cases<QueuedTurnInput>({
      {"{" + base + "}", queued()},
      {"{" + base + R"(,"voiceOrigin":{"callId":"a","operationId":"b"},"attachments":[1]})", [] {
         auto q = queued();
         // This nested object is strict: the next case adds x to it and the whole input is
         // refused.
         q.voiceOrigin = VoiceOrigin{"a", "b"};
         // The attachments are kept as plain JSON, so a bare number in the list is not checked
         // against an attachment record.
         q.attachments = Json::array({1});
         return q;
       }()},
      {"{" + base + R"(,"voiceOrigin":{"callId":"a","operationId":"b","x":1}})",
       "unknown field `x`, expected `callId` or `operationId`"},
      {R"({"sessionId":"s","principal":"p","inputHash":"h","content":"c"})", "missing field `permissionMode`"},
      {R"([null,"s","p",null,"h","c",null,null,null,null,"ask"])", queued()},
      {R"([null,"s","p",null,"h","c",null,null,null,null])",
       "invalid length 10, expected struct QueuedTurnInput with 11 elements"},
  });
}

TEST(VoiceOrigin, StrictOnBothPaths) {
  // An unknown or repeated key is reported where the key ends: other ends at column 21, the second
  // callId at column 22. A missing member is found only at the closing brace, column 14. The value
  // path's refusal of unknown keys is covered by the queued input cases above.
  test::expect_text_cases<VoiceOrigin>({
      {R"({"callId":"a","operationId":"b"})", VoiceOrigin{"a", "b"}},
      {R"(["a","b"])", VoiceOrigin{"a", "b"}},
      {R"({"callId":"a","other":1,"operationId":"b"})",
       "unknown field `other`, expected `callId` or `operationId` at line 1 column 21"},
      {R"({"callId":"a","callId":"b"})", "duplicate field `callId` at line 1 column 22"},
      {R"({"callId":"a"})", "missing field `operationId` at line 1 column 14"},
      {R"(["a"])", "invalid length 1, expected struct VoiceOrigin with 2 elements at line 1 column 5"},
  });
}

TEST(ToolsExecuteParams, Decoding) {
  // Builds a new parameter set for each call and lets the caller alter it. The callable must take
  // a reference for its change to reach the returned record.
  auto params = [](auto&& change) {
    ToolsExecuteParams p;
    p.sessionId = "s";
    p.toolCallId = "c";
    p.toolName = "bash";
    p.args = Json{{"cmd", "ls"}};
    p.mode = "agent";
    change(p);
    return p;
  };
  const std::string base = R"("sessionId":"s","toolCallId":"c","toolName":"bash","mode":"agent")";
  // The args member must be present, but null counts as present and is kept as a JSON null. For
  // timeoutMs, -1 is an integer out of range and reported as an invalid value, while 1.5 is an
  // invalid type. Six elements fail with length 11: positions 6 to 10 may be absent, 11 may not,
  // and 12 may again, so twelve elements decode.
  test::expect_value_cases<ToolsExecuteParams>({
      {"{" + base + R"(,"args":{"cmd":"ls"}})", params([](auto&) {})},
      {"{" + base + R"(,"args":null})", params([](auto& p) { p.args = nullptr; })},
      {"{" + base + "}", "missing field `args`"},
      {"{" + base + R"(,"args":1,"timeoutMs":-1})", "invalid value: integer `-1`, expected u64"},
      {"{" + base + R"(,"args":1,"timeoutMs":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {"{" + base + R"(,"args":1,"planSafeActions":["read"]})", params([](auto& p) {
         // Any JSON value is accepted for args, here the bare integer 1 and not an object.
         p.args = 1;
         p.planSafeActions = std::vector<std::string>{"read"};
       })},
      {R"(["s",null,"c","bash",{"cmd":"ls"},"agent",null,null,null,null,null,null])", params([](auto&) {})},
      {R"(["s",null,"c","bash",{"cmd":"ls"},"agent"])", "invalid length 11, expected struct ToolsExecuteParams with 13 elements"},
  });
}

}  // namespace
}  // namespace host::records
