/*
 * Drives a real host process over JSON-RPC to check what review.rollback does with a snapshot and
 * which per-session folders survive a start. The fixture spawns the host on a data directory under
 * tmp_, and call() sends one request and waits for the answer with the same id. Snapshots are
 * taken in the test process, through the review functions on that same directory, so the host
 * meets them as files on disk and not through a request.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "blackbox/host_process.hpp"
#include "stores/review/capture.hpp"

namespace host::test {
namespace {

using nlohmann::json;

class ReviewRequests : public ::testing::Test {
 protected:
  // May run twice in one test: the data directory belongs to the fixture, so a second host starts
  // on what the first one left.
  void start() {
    host_ = std::make_unique<HostProcess>(HostOptions{{{"YORL_VODE_DATA_DIR", data()}}, {}, {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  }
  std::string data() const { return tmp_ / "data"; }
  json call(const std::string& method, const json& params = json::object()) {
    host_->send_json({{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}});
    // A missing answer turns into an empty object, so the caller's checks fail on an absent
    // "result" instead of dereferencing nothing.
    return host_->read_answer(id_).value_or(json::object());
  }

  TempDir tmp_;
  // Declared after tmp_, so it is destroyed first and the host object is gone before its
  // directory.
  std::unique_ptr<HostProcess> host_;
  int id_ = 0;
};

TEST_F(ReviewRequests, RollbackRestoresOnceThenReportsAlreadyRolledBackAndConflicts) {
  start();
  const std::string project = tmp_ / "project";
  std::filesystem::create_directories(project);
  write_all(project + "/a.txt", "a\nb\nc\n");
  json created = call("session.create", {{"projectPath", project}});
  const std::string session = created["result"]["session"]["id"];

  // What the Write tool does around its write: snapshot, write, finalise.
  auto prepared = review::prepare_snapshot(data(), session, "m1", project, std::nullopt, tools::find_tool("Write"), {{"path", "a.txt"}});
  // Two layers to test: the outer one is false on an error, the inner one is empty when nothing
  // was captured.
  ASSERT_TRUE(prepared && *prepared) << (prepared ? "not captured" : prepared.error().chain());
  write_all(project + "/a.txt", "agent wrote this\n");
  ASSERT_TRUE(review::finalize_snapshot(**prepared));
  const std::string snapshot = (*prepared)->snapshot_id;

  json first = call("review.rollback", {{"sessionId", session}, {"snapshotId", snapshot}});
  ASSERT_TRUE(first.contains("result")) << first.dump();
  EXPECT_EQ(first["result"]["status"], "rolledBack");
  EXPECT_EQ(first["result"]["snapshotId"], snapshot);
  EXPECT_EQ(first["result"]["messageId"], "m1");
  EXPECT_EQ(read_all(project + "/a.txt"), "a\nb\nc\n");
  EXPECT_EQ(call("review.rollback", {{"sessionId", session}, {"snapshotId", snapshot}})["result"]["status"],
            "alreadyRolledBack");

  // A second snapshot whose file was edited by hand afterwards is left alone.
  auto again = review::prepare_snapshot(data(), session, "m2", project, std::nullopt, tools::find_tool("Write"), {{"path", "a.txt"}});
  ASSERT_TRUE(again && *again);
  write_all(project + "/a.txt", "agent again\n");
  ASSERT_TRUE(review::finalize_snapshot(**again));
  // This write comes after finalize_snapshot, so the file no longer holds what the snapshot
  // recorded as the tool's result. Rollback must then report a conflict and keep the newer text.
  write_all(project + "/a.txt", "edited by hand\n");
  json conflict = call("review.rollback", {{"sessionId", session}, {"snapshotId", (*again)->snapshot_id}});
  EXPECT_EQ(conflict["result"]["status"], "conflict") << conflict.dump();
  EXPECT_EQ(read_all(project + "/a.txt"), "edited by hand\n");
}

TEST_F(ReviewRequests, RollbackRefusals) {
  start();
  struct Case {
    json params;
    int code;
    std::string error_code;
    std::string message;
  };
  // The order of checks shows here: sessionId comes before snapshotId, and an unknown session is
  // reported although snapshot "x" does not exist either.
  const Case cases[] = {
      {{{"snapshotId", "x"}}, 1002, "INVALID_PARAMS", "sessionId required"},
      {{{"sessionId", 1}, {"snapshotId", "x"}}, 1002, "INVALID_PARAMS", "sessionId required"},
      {{{"sessionId", "s"}}, 1002, "INVALID_PARAMS", "snapshotId required"},
      {{{"sessionId", "nope"}, {"snapshotId", "x"}}, 1007, "SESSION_NOT_FOUND", "session not found"},
  };
  for (const auto& c : cases) {
    json e = call("review.rollback", c.params)["error"];
    EXPECT_EQ(e["code"], c.code) << c.params.dump();
    EXPECT_EQ(e["message"], c.message);
    EXPECT_EQ(e["data"]["errorCode"], c.error_code);
  }
}

TEST_F(ReviewRequests, StartUpSweepsFoldersOfSessionsThatNoLongerExist) {
  start();
  const std::string live = call("session.create")["result"]["session"]["id"];
  // The folders have to be planted while no host runs, because the sweep under test belongs to the
  // next start.
  host_->close_stdin();
  ASSERT_EQ(host_->wait(), 0);
  for (const std::string& dir : std::vector<std::string>{"scratch/" + live, "scratch/ghost", "review-changes/" + live,
                                                         "review-changes/ghost"}) {
    std::filesystem::create_directories(data() + "/" + dir);
    write_all(data() + "/" + dir + "/f", "x");
  }
  start();
  EXPECT_TRUE(std::filesystem::exists(data() + "/scratch/" + live + "/f"));
  EXPECT_TRUE(std::filesystem::exists(data() + "/review-changes/" + live + "/f"));
  EXPECT_FALSE(std::filesystem::exists(data() + "/scratch/ghost"));
  EXPECT_FALSE(std::filesystem::exists(data() + "/review-changes/ghost"));
}

}  // namespace
}  // namespace host::test
