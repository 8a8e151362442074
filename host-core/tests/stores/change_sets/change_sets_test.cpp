#include <gtest/gtest.h>

#include <filesystem>

#include "stores/change_sets/change_sets.hpp"
#include "stores/review/capture.hpp"
#include "stores/review/meta.hpp"
#include "domain/turn_queue/db_fixture.hpp"
#include "stores/turn_states/turn_states.hpp"

namespace host::test {
namespace {

namespace cs = change_sets;

class ChangeSets : public DbFixture {
 protected:
  std::string ws = tmp / "ws";
  void SetUp() override {
    std::filesystem::create_directories(ws);
    add_session("s1");
    add_session("s2");
    add_turn("t1", "s1");
  }
  std::string file(const std::string& name) const { return ws + "/" + name; }

  // One captured Write or Edit of the turn: snapshot, change on disk, record.
  std::string change(const std::string& tool, const std::string& name, const std::optional<std::string>& content,
                     const std::string& turn = "t1", const std::string& session = "s1") {
    auto prepared = review::prepare_snapshot(data_dir(), session, "m1", ws, std::nullopt, tools::find_tool(tool), {{"path", name}});
    EXPECT_TRUE(prepared && *prepared);
    if (content) write_all(file(name), *content);
    else std::filesystem::remove(file(name));
    auto summary = review::finalize_snapshot(**prepared);
    EXPECT_TRUE(summary);
    auto meta = review::read_snapshot_meta(data_dir(), session, (*prepared)->snapshot_id);
    EXPECT_TRUE(meta);
    auto st = cs::record_file_change(db, session, turn, (*prepared)->snapshot_id, *meta);
    EXPECT_TRUE(st) << (st ? "" : st.error().message);
    return (*prepared)->snapshot_id;
  }
  std::vector<cs::TurnChangeSet> list(const std::string& session = "s1", std::int64_t limit = 50) {
    auto sets = cs::list_change_sets(db, session, limit);
    EXPECT_TRUE(sets);
    return sets ? *sets : std::vector<cs::TurnChangeSet>{};
  }
  std::vector<std::string> statuses(const std::optional<std::string>& root) {
    auto preview = cs::preview_undo(db, "t1", root, "s1");
    EXPECT_TRUE(preview);
    std::vector<std::string> out;
    for (const auto& f : preview->files) out.push_back(f.status);
    return out;
  }
  std::string undo(const std::string& session = "s1") {
    auto outcome = cs::undo_change_set(db, data_dir(), session, "t1", ws);
    EXPECT_TRUE(outcome) << (outcome ? "" : outcome.error().message);
    return outcome ? outcome->status : "<failed>";
  }
};

TEST_F(ChangeSets, PathRowKeepsFirstSnapshotAndTakesTheLatestChange) {
  auto first = change("Write", "a.txt", "one");
  change("Edit", "a.txt", "two");
  auto last = change("Edit", "a.txt", "three");
  auto sets = list();
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].coverage, "complete");
  EXPECT_EQ(sets[0].file_count, 1);
  ASSERT_EQ(sets[0].files.size(), 1u);
  const auto& f = sets[0].files[0];
  EXPECT_EQ(f.operation, "edit");
  EXPECT_EQ(f.snapshot_id, last);
  EXPECT_FALSE(f.before_hash);
  EXPECT_TRUE(f.after_hash);
  auto rows = cs::load_change_set_files(db, "t1");
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].first_snapshot_id, first);
  EXPECT_EQ((*rows)[0].snapshot_ids.size(), 3u);
}

TEST_F(ChangeSets, CoverageBecomesPartialForGoodAndKeepsItsFirstReason) {
  ASSERT_TRUE(cs::mark_change_set_partial(db, "s1", "t1", "bash"));
  ASSERT_TRUE(cs::mark_change_set_partial(db, "s1", "t1", "plugin"));
  change("Write", "a.txt", "x");
  auto sets = list();
  EXPECT_EQ(sets[0].coverage, "partial");
  EXPECT_EQ(sets[0].coverage_reason, "bash");
  auto json = cs::serialize_change_set(sets[0]);
  EXPECT_EQ(json["coverageReason"], "bash");
  EXPECT_FALSE(json.contains("finalizedAt"));

  add_turn("t2", "s1", "completed");
  ASSERT_TRUE(cs::mark_change_set_partial(db, "s1", "t2", "bash"));
  auto outcome = cs::undo_change_set(db, data_dir(), "s1", "t2", ws);
  EXPECT_EQ(outcome->status, "empty");
  EXPECT_EQ(list()[0].file_count + list()[1].file_count, 1);
}

TEST_F(ChangeSets, ListIsNewestFirstAndItsLimitIsClamped) {
  for (int i = 0; i < 3; ++i) {
    const std::string turn = "tt" + std::to_string(i);
    add_turn(turn, "s1", "completed");
    run("INSERT INTO turn_change_sets (turn_id, session_id, created_at) VALUES (?1, 's1', ?2)", turn, i);
  }
  EXPECT_EQ(list("s1", 0).size(), 1u);
  EXPECT_EQ(list("s1", -4).size(), 1u);
  EXPECT_EQ(list("s1", 500).size(), 3u);
  EXPECT_EQ(list("s1")[0].turn_id, "tt2");
  EXPECT_TRUE(list("nobody").empty());
}

TEST_F(ChangeSets, UndoRestoresEveryPathAndMarksTheSet) {
  write_all(file("kept.txt"), "before");
  change("Edit", "kept.txt", "after");
  change("Write", "new.txt", "created");
  EXPECT_EQ(statuses(ws), (std::vector<std::string>{"clean", "clean"}));
  EXPECT_EQ(undo(), "undone");
  EXPECT_EQ(read_all(file("kept.txt")), "before");
  EXPECT_FALSE(std::filesystem::exists(file("new.txt")));
  auto set = list()[0];
  EXPECT_TRUE(set.undone_at);
  EXPECT_TRUE(set.finalized_at);
  EXPECT_EQ(statuses(ws), (std::vector<std::string>{"undone", "undone"}));
  EXPECT_EQ(undo(), "unavailable");
}

TEST_F(ChangeSets, ChangedFilesAndMissingRootsBlockTheUndo) {
  write_all(file("a.txt"), "before");
  change("Edit", "a.txt", "after");
  EXPECT_EQ(statuses(std::nullopt), (std::vector<std::string>{"unavailable"}));
  auto no_root = cs::undo_change_set(db, data_dir(), "s1", "t1", std::nullopt);
  EXPECT_EQ(no_root->status, "unavailable");

  write_all(file("a.txt"), "user edit");
  EXPECT_EQ(statuses(ws), (std::vector<std::string>{"conflict"}));
  EXPECT_EQ(undo(), "conflict");
  EXPECT_EQ(read_all(file("a.txt")), "user edit");
  EXPECT_EQ(count("SELECT COUNT(*) FROM turn_change_set_files WHERE status = 'undone'"), 0);
}

TEST_F(ChangeSets, UndoStoppedHalfWayLeavesRowsThatMatchTheFiles) {
  write_all(file("a.txt"), "a0");
  write_all(file("b.txt"), "b0");
  change("Edit", "a.txt", "a1");
  auto b_snapshot = change("Edit", "b.txt", "b1");
  auto dir = review::validate_snapshot_id(data_dir(), "s1", b_snapshot);
  ASSERT_TRUE(dir);
  std::filesystem::remove_all(*dir);
  auto outcome = cs::undo_change_set(db, data_dir(), "s1", "t1", ws);
  if (outcome) {
    EXPECT_NE(outcome->status, "undone");
  }
  EXPECT_EQ(read_all(file("a.txt")), "a0");
  EXPECT_EQ(read_all(file("b.txt")), "b1");
  EXPECT_EQ(count("SELECT COUNT(*) FROM turn_change_set_files WHERE path = 'a.txt' AND status = 'undone'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM turn_change_set_files WHERE path = 'b.txt' AND status = 'active'"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM turn_change_sets WHERE undone_at IS NULL"), 1);
}

TEST_F(ChangeSets, DeletedPathStillAbsentIsClean) {
  write_all(file("gone.txt"), "content");
  change("Edit", "gone.txt", std::nullopt);
  EXPECT_EQ(statuses(ws), (std::vector<std::string>{"clean"}));
  EXPECT_EQ(undo(), "undone");
  EXPECT_EQ(read_all(file("gone.txt")), "content");
}

TEST_F(ChangeSets, NonReversibleSnapshotMakesThePathUnavailableForGood) {
  write_all(file("a.txt"), "1");
  auto snapshot = change("Edit", "a.txt", "2");
  run("UPDATE turn_change_set_files SET reversible = 0");
  auto meta = review::read_snapshot_meta(data_dir(), "s1", snapshot);
  ASSERT_TRUE(cs::record_file_change(db, "s1", "t1", snapshot, *meta));  // a reversible record again
  EXPECT_EQ(list()[0].files[0].reversible, false);
  EXPECT_EQ(statuses(ws), (std::vector<std::string>{"unavailable"}));
}

TEST_F(ChangeSets, AnotherSessionsTurnReadsAsNoChangeSet) {
  write_all(file("a.txt"), "before");
  change("Edit", "a.txt", "after");
  auto preview = cs::preview_undo(db, "t1", ws, "s2");
  EXPECT_TRUE(preview->files.empty());
  EXPECT_FALSE(preview->can_undo);
  EXPECT_EQ(undo("s2"), "empty");
  EXPECT_EQ(read_all(file("a.txt")), "after");
}

TEST_F(ChangeSets, FinalizeOnlyOnceAndTurnDeletionTakesTheSet) {
  change("Write", "a.txt", "x");
  ASSERT_TRUE(cs::finalize_change_set(db, "t1"));
  auto first = list()[0].finalized_at;
  ASSERT_TRUE(first);
  run("UPDATE turn_change_sets SET finalized_at = 42");
  ASSERT_TRUE(cs::finalize_change_set(db, "t1"));
  EXPECT_EQ(count("SELECT finalized_at FROM turn_change_sets"), 42);
  ASSERT_TRUE(cs::finalize_change_set(db, "no-such-turn"));
  EXPECT_FALSE(cs::mark_change_set_partial(db, "s1", "no-such-turn", "bash"));  // foreign key
  run("DELETE FROM turns WHERE id = 't1'");
  EXPECT_EQ(count("SELECT COUNT(*) FROM turn_change_set_files"), 0);
}

TEST_F(DbFixture, TurnStateRevisionsNumberEachChange) {
  add_session("s");
  add_turn("t", "s");
  ASSERT_TRUE(turn_states::append_turn_state(db, "t", "running", std::nullopt));
  ASSERT_TRUE(turn_states::append_turn_state(db, "t", "aborted", "TURN_ABORTED"));
  auto list = turn_states::list_turn_states(db, "t");
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].revision, 1);
  EXPECT_EQ((*list)[1].error_code, "TURN_ABORTED");
  auto first = turn_states::serialize_turn_state((*list)[0]);
  EXPECT_FALSE(first.contains("errorCode"));
  EXPECT_EQ(first["status"], "running");
  EXPECT_TRUE(turn_states::list_turn_states(db, "unknown")->empty());
  EXPECT_FALSE(turn_states::append_turn_state(db, "unknown", "running", std::nullopt));
}

}  // namespace
}  // namespace host::test
