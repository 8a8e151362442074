/*
 * Checks where a group's memory and instructions live and how they are limited, read and refused.
 * A stored group keeps each in a kv document of its own under the group id, while a legacy group
 * passes memory through to its folder's project memory and accepts no instructions. The context
 * lookup at the end joins roots, instructions and memory for a folder path.
 */
#include "fixture.hpp"

namespace host::db::project_groups::test {
namespace {

using nlohmann::json;
using repositories::MemoryEntry;

json entry(const std::string& id, const std::string& title, const std::string& content) {
  return {{"id", id}, {"title", title}, {"content", content}};
}

TEST_F(Store, StoredGroupMemoryIsItsOwnDocument) {
  auto g = ok(create_project_group(db, "G", {folder("a")}));
  // Memory that was never written reads as empty text, no entries and time 0, not as an error.
  auto empty = ok(get_project_group_memory(db, g.id));
  EXPECT_EQ(empty.content, "");
  EXPECT_FALSE(empty.entries.has_value());
  EXPECT_EQ(empty.updated_at, 0);
  EXPECT_EQ(ok(get_project_group_instructions(db, g.id)), "");

  // Id, title and content are trimmed, and the entry with neither title nor content is dropped, so
  // two inputs leave one entry.
  auto set = ok(set_project_group_memory(db, g.id, json::array({entry(" b ", " Build ", " run tests "), entry("x", "", "")})));
  EXPECT_EQ(set.content, "## Build\n\nrun tests");
  EXPECT_EQ(set.entries.value(), (std::vector<MemoryEntry>{{"b", "Build", "run tests"}}));
  // The joined text is stored beside the entries it was built from, so both must be written
  // together to stay in step.
  auto stored = doc(kMemoryNamespace, g.id).value();
  EXPECT_EQ(stored, (json{{"content", "## Build\n\nrun tests"},
                          {"entries", json::array({entry("b", "Build", "run tests")})},
                          {"format", "entries-v1"},
                          {"updatedAt", set.updated_at}}));
  auto read = ok(get_project_group_memory(db, g.id));
  EXPECT_EQ(read.content, set.content);
  EXPECT_EQ(read.entries, set.entries);
  EXPECT_EQ(read.updated_at, set.updated_at);
  // The group record is not touched by a memory write.
  EXPECT_EQ(ok(get_project_group_for_host_task(db, g.id)).value(), g);
}

TEST_F(Store, StoredMemoryDocumentsAreReadLeniently) {
  auto g = ok(create_project_group(db, "G", {folder("a")}));
  struct Row {
    std::string text;
    std::string content;
    std::int64_t updated_at;
    std::optional<std::vector<MemoryEntry>> entries;
  };
  // A member of the wrong type falls back to its default without spoiling the others. The time
  // must be a whole number that fits in 64 signed bits: 1.5 and 9223372036854775808, one above the
  // maximum, both read as 0, while -4 is kept. One entry without an id discards the whole list,
  // yet an empty list stays present and differs from no list. An unknown member in an entry is
  // ignored.
  const Row rows[] = {
      {R"({"content":"c","updatedAt":1.5})", "c", 0, std::nullopt},
      {R"({"content":"c","updatedAt":9223372036854775808})", "c", 0, std::nullopt},
      {R"({"content":"c","updatedAt":-4})", "c", -4, std::nullopt},
      {R"({"content":7,"updatedAt":"3"})", "", 0, std::nullopt},
      {R"({"content":"c","entries":[{"id":"1","title":"t","content":"c"},{"title":"t","content":"c"}]})", "c", 0,
       std::nullopt},
      {R"({"content":"c","entries":{}})", "c", 0, std::nullopt},
      {R"({"content":"c","entries":[]})", "c", 0, std::vector<MemoryEntry>{}},
      {R"({"entries":[{"id":"1","title":"t","content":"c","extra":1}],"updatedAt":2})", "", 2,
       std::vector<MemoryEntry>{{"1", "t", "c"}}},
      {R"([1,2])", "", 0, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // Each round overwrites the same key, so no row sees the document of the one before.
    put_doc(kMemoryNamespace, g.id, row.text);
    auto m = ok(get_project_group_memory(db, g.id));
    EXPECT_EQ(m.content, row.content);
    EXPECT_EQ(m.updated_at, row.updated_at);
    EXPECT_EQ(m.entries, row.entries);
  }
}

TEST_F(Store, LimitsAndRefusalsLeaveTheOldDocuments) {
  auto g = ok(create_project_group(db, "G", {folder("a")}));
  ok(set_project_group_instructions(db, g.id, "old"));
  const std::string max(32768, 'i');
  // The limit is inclusive: 32768 bytes are accepted, and one more is refused with the earlier
  // text still in place.
  EXPECT_EQ(ok(set_project_group_instructions(db, g.id, max)), max);
  EXPECT_EQ(error_of(set_project_group_instructions(db, g.id, max + "i")), "project instructions exceed 32768 bytes");
  EXPECT_EQ(ok(get_project_group_instructions(db, g.id)), max);
  // Instructions are kept byte for byte, unlike memory entries, which are trimmed.
  const std::string kept = "  not trimmed \n";
  EXPECT_EQ(ok(set_project_group_instructions(db, g.id, kept)), kept);
  EXPECT_EQ(doc(kInstructionsNamespace, g.id)->at("content"), kept);

  // "## t\n\n" plus 32763 bytes of content joins to 32769 bytes.
  const json over = json::array({entry("e", "t", std::string(32763, 'm'))});
  EXPECT_EQ(error_of(set_project_group_memory(db, g.id, over)), "project memory exceeds 32768 bytes");
  // No memory was written before the refusal, so the absent document shows that the size is
  // checked before anything is stored.
  EXPECT_FALSE(doc(kMemoryNamespace, g.id).has_value());
  EXPECT_EQ(error_of(set_project_group_memory(db, g.id, nullptr)), "project memory entries must be an array");
  EXPECT_EQ(error_of(set_project_group_memory(db, g.id, json::array({{{"title", "t"}}}))),
            "project memory entry id required");
  // The heading takes 6 bytes, and 6 + 32762 is exactly 32768, the largest size allowed.
  EXPECT_TRUE(set_project_group_memory(db, g.id, json::array({entry("e", "t", std::string(32762, 'm'))})).has_value());

  // These four calls match the id exactly. Padding that update and rename would trim makes the
  // group not found here.
  for (const std::string& id : {" " + g.id, g.id + " ", std::string("nope")}) {
    EXPECT_EQ(error_of(get_project_group_memory(db, id)), "project group not found");
    EXPECT_EQ(error_of(get_project_group_instructions(db, id)), "project group not found");
    EXPECT_EQ(error_of(set_project_group_instructions(db, id, "x")), "project group not found");
    EXPECT_EQ(error_of(set_project_group_memory(db, id, json::array())), "project group not found");
  }
}

TEST_F(Store, LegacyGroupMemoryIsItsFoldersProjectMemory) {
  const std::string a = folder("a");
  project_id(a);
  const std::string id = "legacy:" + a;
  const json over = json::array({entry("e", "t", std::string(32763, 'm'))});
  // The size limit also holds on the legacy path, although the text ends up in another store.
  EXPECT_EQ(error_of(set_project_group_memory(db, id, over)), "project memory exceeds 32768 bytes");
  auto set = ok(set_project_group_memory(db, id, json::array({entry("e", "T", "c")})));
  EXPECT_EQ(set.content, "## T\n\nc");
  // The write is visible through the folder's own memory, and no document appears under the group
  // id, so there is only one copy to keep current.
  EXPECT_EQ(ok(repositories::get_project_memory(db, a)).content, "## T\n\nc");
  EXPECT_EQ(ok(get_project_group_memory(db, id)).content, "## T\n\nc");
  EXPECT_FALSE(doc(kMemoryNamespace, id).has_value());
  // Reading instructions of a legacy group gives empty text, but writing them is refused, so a
  // caller cannot take a successful read as a sign that it may write.
  EXPECT_EQ(ok(get_project_group_instructions(db, id)), "");
  EXPECT_EQ(error_of(set_project_group_instructions(db, id, "x")), "legacy project groups use folder instructions");
}

TEST_F(Store, ContextBelongsToStoredGroupsOnly) {
  const std::string a = folder("a"), b = folder("b"), lone = folder("lone"), gone = folder("gone");
  project_id(lone);
  auto g = ok(create_project_group(db, "G", {a, b, gone}));
  ok(update_project_group(db, g.id, "G", {a, b}, {}));  // gone has no sessions: detached
  ok(set_project_group_instructions(db, g.id, "be brief"));
  ok(set_project_group_memory(db, g.id, json::array({entry("m", "", "note")})));

  // The lookup works from any root, not only the primary one, and ignores the trailing slash.
  auto context = ok(get_project_group_context(db, b + "/")).value();
  EXPECT_EQ(context.groupId, g.id);
  EXPECT_EQ(context.roots, (std::vector<ProjectGroupRoot>{{a, "a", 0}, {b, "b", 1}}));
  EXPECT_EQ(context.instructions, "be brief");
  EXPECT_EQ(context.memory.content, "note");
  // A folder with only a legacy group, a detached folder, a folder without a row and a blank path
  // all give an empty result rather than an error.
  for (const auto& path : {lone, gone, folder("unknown"), std::string(" ")}) {
    EXPECT_FALSE(ok(get_project_group_context(db, path)).has_value()) << path;
  }
}

}  // namespace
}  // namespace host::db::project_groups::test
