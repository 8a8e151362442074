// Import jobs, memory documents and suggestions, plug-in messages, skill suggestions.
#include <gtest/gtest.h>

#include "core/records/imports.hpp"
#include "record_cases.hpp"

namespace host::records {
namespace {

// Decodes the records that imports, memory documents and plug-ins hand in, and checks how lenient
// each one is about missing, null and surplus input. Each table starts from a record with just its
// required fields set, and `with` derives variants from it for the cases that add or change a
// field. Objects are matched by member name and arrays by position, so the order of a record's
// fields is part of its format. The last test covers the key tables, which map a member name to a
// position.
template <typename T>
T with(T base, auto&& change) {
  // `base` was taken by value, so a change made for one case cannot leak into the others that use
  // the same record.
  change(base);
  return base;
}

TEST(ImportJobs, Decoding) {
  JobBeginInput begin;
  begin.sourceId = "s";
  begin.adapterVersion = "1";
  begin.scanToken = "t";
  begin.conflictPolicy = "skip";
  // The array form may stop after the fourth element because the other six have defaults. Null is
  // fine for `selection` but not for `totalItems`, which has a default yet is not optional.
  // 9223372036854775808 is 2^63, one above the i64 maximum. With two bad members, the `2` of
  // `adapterVersion` is reported and not the `1` written before it, so errors do not follow the
  // order of the text.
  test::expect_value_cases<JobBeginInput>({
      {R"({"sourceId":"s","adapterVersion":"1","scanToken":"t","conflictPolicy":"skip"})", begin},
      {R"(["s","1","t","skip"])", begin},
      {R"({"sourceId":"s","adapterVersion":"1","scanToken":"t","conflictPolicy":"skip","totalItems":-3,"selection":{"items":["a"]}})",
       with(begin, [](auto& b) {
         b.totalItems = -3;
         b.selection = Json{{"items", {"a"}}};
       })},
      {R"({"sourceId":"s","adapterVersion":"1","scanToken":"t","conflictPolicy":"","selection":null})",
       with(begin, [](auto& b) { b.conflictPolicy = ""; })},
      {R"({"totalItems":5.0})", "invalid type: floating point `5.0`, expected i64"},
      {R"({"totalItems":"5"})", "invalid type: string \"5\", expected i64"},
      {R"({"totalItems":null})", "invalid type: null, expected i64"},
      {R"({"totalItems":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"adapterVersion":"1","conflictPolicy":"x"})", "missing field `sourceId`"},
      {R"({"sourceId":"s","adapterVersion":"1","conflictPolicy":"x"})", "missing field `scanToken`"},
      {R"({"sourceId":1,"adapterVersion":2})", "invalid type: integer `2`, expected a string"},
      {R"({"conflictPolicy":null})", "invalid type: null, expected a string"},
      {R"(["s","1","t"])", "invalid length 3, expected struct JobBeginInput with 10 elements"},
      {R"(["s","1","t","x",null,null,null,null,null,0,1])", "invalid length 11, expected fewer elements in array"},
  });
  // Only `jobId` and `status` are required; `["j"]` stops at index 1, before `status`.
  test::expect_value_cases<JobFinishInput>({
      {R"({"jobId":"j","status":"done"})", JobFinishInput{"j", "done", std::nullopt, std::nullopt}},
      {R"({"jobId":"j"})", "missing field `status`"},
      {R"("j")", "invalid type: string \"j\", expected struct JobFinishInput"},
      {R"(["j"])", "invalid length 1, expected struct JobFinishInput with 4 elements"},
  });
  JobItemInput item;
  item.jobId = "j";
  item.itemKey = "k";
  item.unit = "u";
  item.status = "done";
  // The length in an error is the index of the first required element that is missing, not the
  // number of elements given. `["j","k","u"]` has three, but indexes 3 and 4 may be left out and
  // `status` stands at 5, hence `invalid length 5`. `["j","k"]` already fails at `unit`, index 2.
  // Moving a field in the record changes these numbers.
  test::expect_value_cases<JobItemInput>({
      {R"({"jobId":"j","itemKey":"k","unit":"u","status":"done","extra":true,"messageCount":null,"targetMeta":null})", item},
      {R"({"jobId":"j","itemKey":"k","unit":"u","status":"done","targetMeta":{"path":"a"},"previous":[1,2]})",
       with(item, [](auto& i) {
         i.targetMeta = Json{{"path", "a"}};
         i.previous = Json::array({1, 2});
       })},
      {R"({"bytes":null})", "invalid type: null, expected i64"},
      {R"({"JobId":"j","itemKey":"k","unit":"u","status":"done"})", "missing field `jobId`"},
      {R"(["j","k","u"])", "invalid length 5, expected struct JobItemInput with 16 elements"},
      {R"(["j","k","u",null])", "invalid length 5, expected struct JobItemInput with 16 elements"},
      {R"(["j","k"])", "invalid length 2, expected struct JobItemInput with 16 elements"},
      {R"(["j","k","u",null,null,"done"])", item},
  });
}

TEST(MemoryDocuments, Decoding) {
  MemoryDocumentInput notes;
  notes.name = "notes";
  notes.content = "x";
  // `scope` and `overwrite` have defaults that apply only when the member is absent; an explicit
  // null is a type error. Decoding checks types and not contents: the scope `elsewhere`, an empty
  // name and `../../x` come back as written, so a caller cannot take a decoded record as proof of
  // a valid scope or path.
  test::expect_value_cases<MemoryDocumentInput>({
      {R"({"name":"notes","content":"x"})", notes},
      {R"(["notes","x"])", notes},
      {R"({"name":"notes","content":"x","scope":null})", "invalid type: null, expected a string"},
      {R"({"name":"notes","content":"x","scope":"elsewhere"})", with(notes, [](auto& d) { d.scope = "elsewhere"; })},
      {R"({"name":"notes","content":"x","overwrite":"true"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"name":"notes","content":"x","overwrite":null})", "invalid type: null, expected a boolean"},
      {R"({"content":"x"})", "missing field `name`"},
      {"{}", "missing field `name`"},
      {R"({"name":"","content":"x","relativePath":"../../x"})", with(notes, [](auto& d) {
         d.name = "";
         d.relativePath = "../../x";
       })},
      {R"(["notes"])", "invalid length 1, expected struct MemoryDocumentInput with 6 elements"},
      {R"(["notes","x","global",null,null,true,1])", "invalid length 7, expected fewer elements in array"},
  });
  // One bad element fails the whole list, and the good first element is not returned. The message
  // does not say which element was at fault.
  auto list = decode_value<std::vector<MemoryDocumentInput>>(
      test::parse_or_fail(R"([{"name":"a","content":"x"},{"name":"b"}])"));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(), "missing field `content`");
  EXPECT_EQ(decode_value<std::vector<MemoryDocumentInput>>(Json::object()).error(), "invalid type: map, expected a sequence");

  // Both members are required, so no shorter array is accepted, and a third element is too many.
  test::expect_value_cases<MemoryUndoInput>({
      {R"(["memory.md","ab"])", MemoryUndoInput{"memory.md", "ab"}},
      {R"({"relativePath":"memory.md"})", "missing field `sha256`"},
      {R"({"sha256":"ab"})", "missing field `relativePath`"},
      {R"(["memory.md"])", "invalid length 1, expected struct MemoryUndoInput with 2 elements"},
      {R"(["memory.md","ab","c"])", "invalid length 3, expected fewer elements in array"},
      {"7", "invalid type: integer `7`, expected struct MemoryUndoInput"},
  });
}

TEST(MemorySuggestions, Decoding) {
  MemorySuggestionInput s;
  s.sessionId = "s";
  s.scope = "global";
  s.name = "n";
  s.content = "c";
  s.sourceSignature = "sig";
  // Holds the members without their braces, so that a case can append more of them before closing
  // the object.
  const std::string base = R"("sessionId":"s","scope":"global","name":"n","content":"c","sourceSignature":"sig")";
  // `status` is not a member of this input and is ignored, so a sender cannot set it here. In the
  // array form `["s"]` reports length 2, since index 1 is optional and `scope` stands at 2; seven
  // elements report 8, the index of `sourceSignature`. Nine elements are enough because the tenth
  // is optional.
  test::expect_value_cases<MemorySuggestionInput>({
      {"{" + base + R"(,"status":"accepted","mode":null})", s},
      {R"({"sessionId":"s","name":"n","content":"c","sourceSignature":"sig"})", "missing field `scope`"},
      {R"({"scope":"global","name":"n","sourceSignature":"sig"})", "missing field `sessionId`"},
      {"{" + base + R"(,"mode":1})", "invalid type: integer `1`, expected a string"},
      {R"(["s",null,"global",null,"n","c",null,null,"sig"])", s},
      {R"(["s"])", "invalid length 2, expected struct MemorySuggestionInput with 10 elements"},
      {R"(["s",null,"global",null,"n","c",null])", "invalid length 8, expected struct MemorySuggestionInput with 10 elements"},
      {R"(["s",null,"global",null,"n","c",null,null,"sig",null,1])", "invalid length 11, expected fewer elements in array"},
  });
  // Two valid records come first, so the error shows that decoding reaches the third element.
  auto list = decode_value<std::vector<MemorySuggestionInput>>(
      test::parse_or_fail("[{" + base + "},{" + base + R"(},"x"])"));
  ASSERT_FALSE(list.has_value());
  EXPECT_EQ(list.error(), "invalid type: string \"x\", expected struct MemorySuggestionInput");
}

TEST(PluginMessagesAndSuggestions, Decoding) {
  PluginMessageInput hi;
  hi.role = "user";
  hi.content = "hi";
  hi.createdAt = "any text";
  // `createdAt` is kept as plain text and not parsed as a date. `toolArgs` and `toolResult` take
  // arbitrary JSON, here a string and an object, while null counts as absent. Nine array elements
  // still fail with length 9, because a required element stands last, so the array form cannot be
  // shortened.
  test::expect_value_cases<PluginMessageInput>({
      {R"({"role":"user","content":"hi","createdAt":"any text","toolArgs":null})", hi},
      {R"({"role":"user","content":"hi","createdAt":"any text","toolArgs":"text","toolResult":{"path":"a"}})",
       with(hi, [](auto& m) {
         m.toolArgs = Json("text");
         m.toolResult = Json{{"path", "a"}};
       })},
      {R"({"role":"user","content":"hi"})", "missing field `createdAt`"},
      {R"({"content":"hi"})", "missing field `role`"},
      {R"({"role":"user","content":"hi","createdAt":5})", "invalid type: integer `5`, expected a string"},
      {R"(["user","hi","t",null,null,null,null,null,null])", "invalid length 9, expected struct PluginMessageInput with 10 elements"},
      {"3", "invalid type: integer `3`, expected struct PluginMessageInput"},
  });
  SuggestionCandidate c{"s", SuggestionAction::create, "x", std::nullopt, 0.8};
  // An action may be a plain string or a map with the variant as its key and null as its value.
  // The integer 1 is accepted for `confidence` and becomes 1.0, although floats are refused where
  // integers are expected. Three array elements report length 4: index 3 is optional, and
  // `confidence` is the first one missing.
  test::expect_value_cases<SuggestionCandidate>({
      {R"({"skillName":"s","action":"create","summary":"x","confidence":0.8})", c},
      {R"({"skillName":"s","action":{"update":null},"summary":"x","confidence":1})", with(c, [](auto& s) {
         s.action = SuggestionAction::update;
         s.confidence = 1.0;
       })},
      {R"({"confidence":"0.8"})", "invalid type: string \"0.8\", expected f64"},
      {R"({"confidence":null})", "invalid type: null, expected f64"},
      {R"({"action":"delete"})", "unknown variant `delete`, expected `create` or `update`"},
      {R"({"action":7})", "invalid type: integer `7`, expected string or map"},
      {R"({"skillName":"s","action":"create","summary":"x"})", "missing field `confidence`"},
      {R"(["s","create","x"])", "invalid length 4, expected struct SuggestionCandidate with 5 elements"},
      {R"(["s","create","x",null,0.8])", c},
  });
  EXPECT_EQ(decode_value<std::vector<SuggestionCandidate>>(Json::object()).error(), "invalid type: map, expected a sequence");
}

TEST(ForeignKeyTables, Positions) {
  // A name that is not in the table gives a number one past the last position checked here, 14
  // after 13 and 17 after 16, and not an empty optional as `stored_config_field` does. Callers
  // must test for that before using the result as an index. Matching is case-sensitive.
  EXPECT_EQ(field_position(kMemorySuggestionFields, "resolvedAt"), 13u);
  EXPECT_EQ(field_position(kMemorySuggestionFields, "ResolvedAt"), 14u);
  EXPECT_EQ(field_position(kPluginManifestFields, "supersedes"), 16u);
  EXPECT_EQ(field_position(kPluginManifestFields, "schema"), 17u);
}

}  // namespace
}  // namespace host::records
