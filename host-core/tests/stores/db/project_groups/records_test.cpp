/*
 * Pins down the JSON forms of the project-group records and a few related parameter types, in both
 * directions. The decoding tests hand tables of input text, each with either the expected value or
 * the exact error message, to a shared checker. The encoding test compares whole output strings
 * and then decodes two groups again to show that nothing is lost. No database is involved.
 */
#include <gtest/gtest.h>

#include "core/records/json_writer.hpp"
#include "core/records/project_groups.hpp"
#include "core/records/projects.hpp"
#include "core/records/provider_order.hpp"
#include "core/records/record_cases.hpp"
#include "core/records/window.hpp"

namespace host::records {
namespace {

using test::Case;
using test::expect_value_cases;

// The eight members a group cannot do without. The opening and closing braces are missing on
// purpose: group_object adds them, with room for extra members before the end.
constexpr const char* kRequired8 =
    R"("id":"g","name":"N","primaryPath":"/a","roots":[{"path":"/a","name":"a","position":0}],)"
    R"("createdAt":1,"updatedAt":2,"pinned":false,"lastOpenedAt":3)";

// Holds the same values as kRequired8 and leaves the other members at their defaults, so it is the
// expected result whenever only the required ones are given.
ProjectGroupRecord minimal_group() {
  ProjectGroupRecord g;
  g.id = "g";
  g.name = "N";
  g.primaryPath = "/a";
  g.roots = {{"/a", "a", 0}};
  g.createdAt = 1;
  g.updatedAt = 2;
  g.lastOpenedAt = 3;
  return g;
}

ProjectGroupRecord with_category(ProjectCategory c) {
  auto g = minimal_group();
  g.category = c;
  return g;
}

std::string group_object(const std::string& extra) { return std::string("{") + kRequired8 + extra + "}"; }

TEST(ProjectGroupRecords, GroupDecodesBothFormsWithDefaultsAndExactFailures) {
  // The same group as a positional array, left open so that a case can close it or append further
  // elements.
  const std::string arr8 = R"(["g","N","/a",[["/a","a",0]],1,2,false,3)";
  // The record has twelve elements, of which the last four may be absent: eight decode, seven are
  // too few and thirteen too many. Absent and null are not the same, since a null category,
  // detachedPaths or legacy is refused. A category may be a plain string or an object with one key
  // and a null value, and its spelling is case-sensitive. Unknown members are skipped.
  std::vector<Case<ProjectGroupRecord>> cases = {
      {group_object(""), minimal_group()},
      {arr8 + "]", minimal_group()},
      {R"(["g","N","/a",[],1,2,false])", "invalid length 7, expected struct ProjectGroupRecord with 12 elements"},
      {arr8 + R"(,false,[],"local",[],1])", "invalid length 13, expected fewer elements in array"},
      {group_object(R"(,"category":null)"), "invalid type: null, expected string or map"},
      {group_object(R"(,"category":{"remote":null})"), with_category(ProjectCategory::remote)},
      {group_object(R"(,"category":"Remote")"),
       "unknown variant `Remote`, expected one of `local`, `remote`, `organization`"},
      {group_object(R"(,"detachedPaths":null)"), "invalid type: null, expected a sequence"},
      {group_object(R"(,"legacy":null)"), "invalid type: null, expected a boolean"},
      {group_object(R"(,"somethingElse":[1,2])"), minimal_group()},
      {R"({"id":"g","name":"N","primaryPath":"/a","roots":[],"createdAt":1,"updatedAt":2,"pinned":false})",
       "missing field `lastOpenedAt`"},
      {"5", "invalid type: integer `5`, expected struct ProjectGroupRecord"},
  };
  expect_value_cases(cases);
}

TEST(ProjectGroupRecords, RootNeedsAllThreeMembersAndAWholePosition) {
  // A position may be negative but must be written as an integer. 3.0 is refused although it is
  // whole, and 3e0 counts as floating point too, so its message also shows 3.0. When several
  // members are missing, the first in declaration order is named: {"name":"a"} reports path.
  std::vector<Case<ProjectGroupRoot>> cases = {
      {R"({"path":"/a","name":"a","position":-5,"x":1})", ProjectGroupRoot{"/a", "a", -5}},
      {R"(["/a","a"])", "invalid length 2, expected struct ProjectGroupRoot with 3 elements"},
      {R"({"path":null,"name":"a","position":0})", "invalid type: null, expected a string"},
      {R"({"path":"/a","name":"a","position":3.0})", "invalid type: floating point `3.0`, expected i64"},
      {R"({"path":"/a","name":"a","position":3e0})", "invalid type: floating point `3.0`, expected i64"},
      {R"({"name":"a"})", "missing field `path`"},
      {R"({"path":"/a","position":1})", "missing field `name`"},
      {"null", "invalid type: null, expected struct ProjectGroupRoot"},
  };
  expect_value_cases(cases);
}

TEST(ProjectGroupRecords, RemoteHostIsStrict) {
  // Only hostKey is required; a missing path becomes empty text, and a null hostProjectId reads as
  // absent. Unlike groups and roots, this type refuses unknown members, so a misspelled name is
  // reported instead of ignored.
  std::vector<Case<RemoteProjectHost>> cases = {
      {R"({"hostKey":"h"})", RemoteProjectHost{"h", "", std::nullopt, std::nullopt}},
      {R"({"hostKey":"h","path":"/p","hostProjectId":null,"label":"L"})",
       RemoteProjectHost{"h", "/p", std::nullopt, "L"}},
      {R"(["h"])", RemoteProjectHost{"h", "", std::nullopt, std::nullopt}},
      {R"(["h","/p","id","L"])", RemoteProjectHost{"h", "/p", "id", "L"}},
      {R"({"hostKey":"h","extra":1})", "unknown field `extra`, expected one of `hostKey`, `path`, `hostProjectId`, `label`"},
      {R"({"path":"/p"})", "missing field `hostKey`"},
      {"null", "invalid type: null, expected struct RemoteProjectHost"},
  };
  expect_value_cases(cases);
  // The text path refuses the unknown member with the place it was read at.
  EXPECT_EQ(decode_text<RemoteProjectHost>(R"({"hostKey":"h","extra":1})").error(),
            "unknown field `extra`, expected one of `hostKey`, `path`, `hostProjectId`, `label` at line 1 column 22");
}

TEST(ProjectGroupRecords, WindowAndProviderOrderParams) {
  // 4294967295 is the largest unsigned 32-bit value, so one more is refused, as is -1. The
  // preference is free text at this level: "anything" decodes, so a check of its meaning has to
  // happen elsewhere.
  std::vector<Case<SetNativeCornerPreferenceParams>> window = {
      {R"({"nativeHandle":"0","ownerPid":4294967295,"preference":"anything","x":1})",
       SetNativeCornerPreferenceParams{"0", 4294967295u, "anything"}},
      {R"({"nativeHandle":"1","ownerPid":4294967296,"preference":"round"})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"nativeHandle":"1","ownerPid":-1,"preference":"round"})", "invalid value: integer `-1`, expected u32"},
      {R"(["1",2])", "invalid length 2, expected struct SetNativeCornerPreferenceParams with 3 elements"},
  };
  expect_value_cases(window);
  // A placement follows the same two forms as a category, a string or an object with one key, and
  // also works inside the positional array.
  std::vector<Case<ProviderReorderInput>> reorder = {
      {R"({"id":"a","targetId":"b","placement":"after"})", ProviderReorderInput{"a", "b", Placement::after}},
      {R"(["a","b",{"before":null}])", ProviderReorderInput{"a", "b", Placement::before}},
      {R"({"id":"a","targetId":"b","placement":"middle"})", "unknown variant `middle`, expected `before` or `after`"},
      {R"({"id":"a","targetId":"b"})", "missing field `placement`"},
  };
  expect_value_cases(reorder);
}

TEST(ProjectRecordEncoders, WriteEveryMemberSortedAndLeaveOutAbsentOnes) {
  struct Row {
    Json value;
    std::string text;
  };
  // The entries are absent here, so the nested memory in the expected text has no "entries" member
  // at all.
  ProjectGroupContext context{"g", {{"/a", "a", 0}}, "be brief", ProjectMemory{"c", std::nullopt, 7}};
  auto remote = minimal_group();
  remote.category = ProjectCategory::remote;
  remote.detachedPaths = {"/old"};
  // The first host lacks both optional members and the second has an empty path, which shows that
  // absent values are left out while empty text is still written.
  remote.hosts = {{"h", "/p", std::nullopt, std::nullopt}, {"k", "", "id", "L"}};
  // Members come out in alphabetical order whatever their order in the struct, so the whole text
  // can be compared. In the memory rows, absent entries leave no member, while an empty list is
  // written as [].
  const Row rows[] = {
      {serialize_project_group_record(minimal_group()),
       R"({"category":"local","createdAt":1,"detachedPaths":[],"hosts":[],"id":"g","lastOpenedAt":3,"legacy":false,)"
       R"("name":"N","pinned":false,"primaryPath":"/a","roots":[{"name":"a","path":"/a","position":0}],"updatedAt":2})"},
      {serialize_project_group_record(remote),
       R"({"category":"remote","createdAt":1,"detachedPaths":["/old"],"hosts":[{"hostKey":"h","path":"/p"},)"
       R"({"hostKey":"k","hostProjectId":"id","label":"L","path":""}],"id":"g","lastOpenedAt":3,"legacy":false,)"
       R"("name":"N","pinned":false,"primaryPath":"/a","roots":[{"name":"a","path":"/a","position":0}],"updatedAt":2})"},
      {serialize_project(ProjectRecord{4, "/a", "a", true, -20, 30}),
       R"({"createdAt":-20,"id":4,"lastOpenedAt":30,"name":"a","path":"/a","pinned":true})"},
      {serialize_project_memory(ProjectMemory{"c", std::nullopt, 5}), R"({"content":"c","updatedAt":5})"},
      {serialize_project_memory(ProjectMemory{"", std::vector<MemoryEntry>{}, 5}),
       R"({"content":"","entries":[],"updatedAt":5})"},
      {serialize_project_memory(ProjectMemory{"x", std::vector<MemoryEntry>{{"i", "t", "x"}}, 5}),
       R"({"content":"x","entries":[{"content":"x","id":"i","title":"t"}],"updatedAt":5})"},
      {serialize_project_group_context(context),
       R"({"groupId":"g","instructions":"be brief","memory":{"content":"c","updatedAt":7},)"
       R"("roots":[{"name":"a","path":"/a","position":0}]})"},
      {serialize_project_category(ProjectCategory::organization), R"("organization")"},
  };
  for (const auto& row : rows) EXPECT_EQ(to_json_text(row.value), row.text);
  // What is written reads back as the same record.
  for (const auto& group : {minimal_group(), remote}) {
    auto back = deserialize_project_group_record(serialize_project_group_record(group));
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, group);
  }
}

}  // namespace
}  // namespace host::records
