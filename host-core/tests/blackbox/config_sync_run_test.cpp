// configSync.syncNow between two hosts with their own data and home folders on one prefix of
// the local S3: what the shell hears during a run, what travels, and the runs that fail.
#include <gtest/gtest.h>

#include <set>

#include "core/base/ids.hpp"
#include "blackbox/config_sync_host.hpp"
#include "services/config_sync/transport/objects.hpp"
#include "support/s3_client.hpp"

namespace host::test {
namespace {

using nlohmann::json;

constexpr const char* kPassword = "correct horse";

class ConfigSyncRun : public ConfigSyncHost {
 protected:
  void SetUp() override {
    s3().clear_faults();
    prefix_ = "run/" + base::new_random_uuid();
  }
  void TearDown() override { s3().clear_faults(); }
  static LocalS3& s3() { return LocalS3::shared(); }

  // A device of its own: data folder, home folder and no agents folder from the test's setting.
  // The first device keeps the fixture's data folder, so stored_row() reads its settings.
  void start_device(const std::string& data_dir, const std::string& home) {
    std::filesystem::create_directories(home);
    host_ = std::make_unique<HostProcess>(HostOptions{
        {{"YORL_VODE_DATA_DIR", data_dir}, {"HOME", home}, {"YORL_VODE_AGENTS_DIR", std::nullopt}}, {}, {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  }
  void swap_device() { std::swap(host_, other_); }
  void configure() {
    json params = {{"endpoint", s3().endpoint()}, {"bucket", kS3Bucket},      {"accessKeyId", kS3AccessKey},
                   {"secretAccessKey", kS3Secret}, {"prefix", prefix_},        {"backupPassword", kPassword}};
    ASSERT_TRUE(result("configSync.configure", params).is_object());
  }
  int writes_since(std::size_t mark, std::string_view suffix = "") {
    int n = 0;
    for (const auto& r : s3().requests(mark))
      n += r["method"] == "PUT" && r["path"].get<std::string>().ends_with(suffix);
    return n;
  }

  // The answer to request `id`; the notifications that come before it are kept in `aside`.
  json answer_of(int id, std::vector<json>& aside) {
    auto line = host_->read_answer(id, std::chrono::seconds(60), &aside);
    if (!line) ADD_FAILURE() << "no answer to request " << id;
    return line.value_or(json::object());
  }
  int send(const std::string& method, const json& params = json::object()) {
    host_->send_json({{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}});
    return id_;
  }
  std::string head_key() {
    return "vault/" + json::parse(stored_row())["vaultId"].get<std::string>() + "/head";
  }
  // A failure for every entity that two pending approvals name.
  void expect_no_entity_twice(const json& approvals) {
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& a : approvals)
      EXPECT_TRUE(seen.insert({a["domain"].get<std::string>(), a["entityId"].get<std::string>()}).second)
          << approvals.dump();
  }

  std::string prefix_;
  std::unique_ptr<HostProcess> other_;
};

TEST_F(ConfigSyncRun, TwoDevicesShareTheirPreferencesAndAFailedRunIsRecorded) {
  const std::size_t start = s3().mark();
  start_device(data(), tmp_ / "home-a");
  result("settings.set", {{"theme", "dark"}});
  write_file(tmp_ / "home-a/.kiv/agent/AGENTS.md", "Answer in English.\n");
  configure();
  auto [notes, answer] = sync_now();
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(answer["result"]["status"], "upToDate");
  ASSERT_GE(notes.size(), 2u);
  EXPECT_EQ(notes[0]["method"], "configSync.changed");
  EXPECT_EQ(notes[1], (json{{"jsonrpc", "2.0"}, {"method", "configSync.progress"},
                            {"params", {{"bytesDone", 0}, {"bytesTotal", 0}, {"done", 0}, {"phase", "capture"},
                                        {"total", 0}}}}));
  for (const auto& r : s3().requests(start)) EXPECT_TRUE(r["signature_ok"].get<bool>()) << r;

  swap_device();
  start_device(tmp_ / "data-b", tmp_ / "home-b");
  configure();
  std::tie(notes, answer) = sync_now();
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(result("settings.get")["theme"], "dark");
  // The other device's global instructions wait for this user's consent.
  const json waiting = answer["result"]["pendingApprovals"];
  ASSERT_EQ(waiting.size(), 1u) << answer.dump();
  EXPECT_EQ(waiting[0]["domain"], "instructions");
  EXPECT_EQ(waiting[0]["reason"], "newDevice");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "home-b/.kiv/agent/AGENTS.md"));

  // Back on the first device nothing is new: the run writes nothing.
  swap_device();
  std::size_t mark = s3().mark();
  std::tie(notes, answer) = sync_now();
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(writes_since(mark), 0);

  // Every guarded head write refused: three attempts, then the conflict, recorded for a retry.
  result("settings.set", {{"theme", "light"}});
  s3().set_faults(json::array({{{"method", "PUT"}, {"path_contains", "/head"}, {"header", "if-match"},
                                {"action", "respond"}, {"status", 412}}}));
  mark = s3().mark();
  std::tie(notes, answer) = sync_now();
  expect_error(answer, 1008, "CONFIG_SYNC_CONFLICT", "CONFIG_SYNC_CONFLICT: remote head changed while publishing");
  EXPECT_EQ(writes_since(mark, "/head"), 3);
  json stored = json::parse(stored_row());
  EXPECT_EQ(stored["lastErrorCode"], "CONFLICT");
  EXPECT_EQ(stored["retryCount"], 1);
  EXPECT_EQ(notes.back()["method"], "configSync.changed");
  s3().clear_faults();

  // The head gone after a success: nothing is written over the history.
  const std::string head = "vault/" + stored["vaultId"].get<std::string>() + "/head";
  ASSERT_TRUE(config_sync::transport::delete_object(local_s3_client(prefix_), head));
  mark = s3().mark();
  std::tie(notes, answer) = sync_now();
  expect_error(answer, 1000, "CONFIG_SYNC_REMOTE",
               "CONFIG_SYNC_REMOTE: configured remote head is missing; refusing to overwrite recovery history");
  EXPECT_EQ(writes_since(mark), 0);
}

// The joining device's first run applies the other's preferences and stages its instructions
// for consent; once the user approves them, nothing here differs from what was synchronised.
TEST_F(ConfigSyncRun, ApprovingTheLastWaitingEntityLeavesTheDeviceUpToDate) {
  start_device(data(), tmp_ / "home-a");
  result("settings.set", {{"theme", "dark"}});
  write_file(tmp_ / "home-a/.kiv/agent/AGENTS.md", "Answer in English.\n");
  configure();
  ASSERT_TRUE(sync_now().second.contains("result"));

  swap_device();
  start_device(tmp_ / "data-b", tmp_ / "home-b");
  configure();
  const json joined = sync_now().second;
  ASSERT_TRUE(joined.contains("result")) << joined.dump();
  EXPECT_EQ(result("settings.get")["theme"], "dark");
  const json waiting = joined["result"]["pendingApprovals"];
  ASSERT_EQ(waiting.size(), 1u) << joined.dump();
  ASSERT_EQ(waiting[0]["domain"], "instructions");

  const json approved = result("configSync.approve", {{"approvalId", waiting[0]["id"]}, {"digest", waiting[0]["digest"]}});
  EXPECT_EQ(approved["status"], "upToDate") << approved.dump();
  EXPECT_EQ(approved["pendingApprovals"], json::array());
  EXPECT_EQ(read_all(tmp_ / "home-b/.kiv/agent/AGENTS.md"), "Answer in English.\n");
  EXPECT_EQ(result("configSync.getState")["status"], "upToDate");

  const std::size_t mark = s3().mark();
  const json next = sync_now().second;
  ASSERT_TRUE(next.contains("result")) << next.dump();
  EXPECT_EQ(next["result"]["status"], "upToDate");
  EXPECT_EQ(writes_since(mark), 0);
}

TEST_F(ConfigSyncRun, AnOlderHeadPutBackIntoTheBucketIsRefused) {
  start_device(data(), tmp_ / "home-a");
  result("settings.set", {{"theme", "dark"}});
  configure();
  ASSERT_TRUE(sync_now().second.contains("result"));
  const auto client = local_s3_client(prefix_);
  auto old_head = config_sync::transport::get_object(client, head_key());
  ASSERT_TRUE(old_head && *old_head);

  result("settings.set", {{"theme", "light"}});
  ASSERT_TRUE(sync_now().second.contains("result"));
  const json before = json::parse(stored_row());
  // Anyone who can write to the bucket can put the old object back: it opens with the vault key.
  ASSERT_TRUE(config_sync::transport::put_object(client, head_key(), (*old_head)->body, {}));

  const std::size_t mark = s3().mark();
  auto [notes, answer] = sync_now();
  expect_error(answer, 1008, "CONFIG_SYNC_CONFLICT",
               "CONFIG_SYNC_CONFLICT: remote head does not continue from this device's last revision; "
               "refusing to roll back");
  EXPECT_EQ(writes_since(mark), 0);
  EXPECT_EQ(result("settings.get")["theme"], "light");
  const json after = json::parse(stored_row());
  EXPECT_EQ(after["lastRevisionId"], before["lastRevisionId"]);
  EXPECT_EQ(after["lastLocalDigest"], before["lastLocalDigest"]);
  EXPECT_EQ(result("configSync.getState")["pendingApprovals"], json::array());
}

TEST_F(ConfigSyncRun, AChangeMadeDuringItsOwnRunIsTheNextRunsLocalChange) {
  start_device(data(), tmp_ / "home-a");
  result("settings.set", {{"theme", "dark"}});
  configure();
  ASSERT_TRUE(sync_now().second.contains("result"));

  // The run publishes "light"; while its head write waits in the bucket the user picks "blue".
  result("settings.set", {{"theme", "light"}});
  const std::string hold = "head-" + base::new_random_uuid();
  s3().set_faults(json::array({{{"method", "PUT"}, {"path_contains", "/head"}, {"action", "hold"}, {"name", hold}}}));
  const int run = send("configSync.syncNow");
  ASSERT_TRUE(s3().held(hold));
  std::vector<json> aside;
  ASSERT_TRUE(answer_of(send("settings.set", {{"theme", "blue"}}), aside).contains("result"));
  s3().release(hold);
  const json first = answer_of(run, aside);
  ASSERT_TRUE(first.contains("result")) << first.dump();
  expect_no_entity_twice(first["result"]["pendingApprovals"]);
  s3().clear_faults();

  for (int round = 0; round < 3; ++round) {
    auto [notes, answer] = sync_now();
    ASSERT_TRUE(answer.contains("result")) << answer.dump();
    EXPECT_EQ(answer["result"]["pendingApprovals"], json::array()) << round;
    EXPECT_EQ(answer["result"]["status"], "upToDate") << answer.dump();
    if (round == 0) result("settings.set", {{"language", "de"}});
  }
  EXPECT_EQ(result("settings.get")["theme"], "blue");

  swap_device();
  start_device(tmp_ / "data-b", tmp_ / "home-b");
  configure();
  ASSERT_TRUE(sync_now().second.contains("result"));
  EXPECT_EQ(result("settings.get")["theme"], "blue");
}

// Both devices change the theme; the second to sync publishes the two copies, the first then
// reads them, and each device settles the conflict on the same side. The settled revision is
// published once; after that nothing differs anywhere, so a sync on either device writes
// nothing, whichever device settled first and whichever side was chosen.
TEST_F(ConfigSyncRun, AfterASettledConflictIdleSyncsWriteNothing) {
  const struct {
    bool a_first;
    std::string side;
    bool sync_after_each;  // each device syncs right after it settles, as automatic sync soon does
    bool fresh;            // B had its own theme before it first joined
  } cases[] = {
      {true, "local", true, false},  {true, "remote", false, false}, {false, "local", false, false},
      {false, "remote", true, false}, {true, "local", false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a_first ? "settled on A, then on B" : "settled on B, then on A") + ", chose " +
                 c.side + (c.sync_after_each ? ", a sync after each" : "") + (c.fresh ? ", two first identities" : ""));
    prefix_ = "run/" + base::new_random_uuid();
    const std::string run = std::to_string(++n);
    start_device(tmp_ / ("data-a-" + run), tmp_ / ("home-a-" + run));
    result("settings.set", {{"theme", "dark"}});
    configure();
    ASSERT_TRUE(sync_now().second.contains("result"));
    swap_device();
    start_device(tmp_ / ("data-b-" + run), tmp_ / ("home-b-" + run));
    if (c.fresh) {
      result("settings.set", {{"theme", "blue"}});
      configure();
    } else {
      configure();
      ASSERT_TRUE(sync_now().second.contains("result"));
      ASSERT_EQ(result("settings.get")["theme"], "dark");
      result("settings.set", {{"theme", "blue"}});
      swap_device();
      result("settings.set", {{"theme", "light"}});
      ASSERT_TRUE(sync_now().second.contains("result"));  // A publishes light
      swap_device();
    }
    ASSERT_TRUE(sync_now().second.contains("result"));  // B meets it with blue: the copies
    swap_device();
    ASSERT_TRUE(sync_now().second.contains("result"));  // A reads them

    auto settle = [&] {
      const json state = result("configSync.getState");
      for (const auto& a : state["pendingApprovals"])
        if (a["entityId"] == "application:" + c.side) {
          const json done = result("configSync.approve", {{"approvalId", a["id"]}, {"digest", a["digest"]}});
          ASSERT_TRUE(done.is_object()) << done.dump();
          if (c.sync_after_each) {
            ASSERT_TRUE(sync_now().second.contains("result"));
          }
          return;
        }
      FAIL() << "no conflict copy waits here: " << state.dump();
    };
    if (!c.a_first) swap_device();
    settle();
    swap_device();
    settle();
    // The device that settled first syncs, then the other: at most one publication between them.
    swap_device();
    std::size_t mark = s3().mark();
    ASSERT_TRUE(sync_now().second.contains("result"));
    swap_device();
    ASSERT_TRUE(sync_now().second.contains("result"));
    EXPECT_LE(writes_since(mark, "/head"), c.sync_after_each ? 0 : 1);

    mark = s3().mark();
    std::string theme[2];
    for (int i = 0; i < 6; ++i) {
      swap_device();
      const json idle = sync_now().second;
      ASSERT_TRUE(idle.contains("result")) << idle.dump();
      EXPECT_EQ(idle["result"]["pendingApprovals"], json::array()) << idle.dump();
      EXPECT_EQ(idle["result"]["status"], "upToDate") << idle.dump();
      theme[i % 2] = result("settings.get")["theme"];
    }
    EXPECT_EQ(writes_since(mark), 0);
    EXPECT_EQ(theme[0], c.side == "local" ? "blue" : c.fresh ? "dark" : "light");
    EXPECT_EQ(theme[1], theme[0]);
    host_.reset();
    other_.reset();
  }
}

// The head write lands but its answer is lost: the run fails, and the next run finds its
// revision already at the head and publishes nothing more.
TEST_F(ConfigSyncRun, AHeadWriteWhoseAnswerIsLostIsNotPublishedTwice) {
  start_device(data(), tmp_ / "home-a");
  result("settings.set", {{"theme", "dark"}});
  configure();
  ASSERT_TRUE(sync_now().second.contains("result"));

  result("settings.set", {{"theme", "light"}});
  s3().set_faults(json::array({{{"method", "PUT"}, {"path_contains", "/head"}, {"action", "lose_answer"}}}));
  const json lost = sync_now().second;
  ASSERT_TRUE(lost.contains("error")) << lost.dump();
  s3().clear_faults();
  ASSERT_EQ(result("configSync.listHistory").size(), 2u);

  const std::size_t mark = s3().mark();
  const json next = sync_now().second;
  ASSERT_TRUE(next.contains("result")) << next.dump();
  EXPECT_EQ(next["result"]["status"], "upToDate") << next.dump();
  EXPECT_EQ(writes_since(mark), 0);
  const json history = result("configSync.listHistory");
  ASSERT_EQ(history.size(), 2u) << history.dump();
  EXPECT_EQ(next["result"]["lastRevisionId"], history[0]["revisionId"]);
  EXPECT_EQ(result("settings.get")["theme"], "light");
}

// Two devices sync at once, each with a change of its own, round after round: every revision
// object left in the bucket is one the head names.
TEST_F(ConfigSyncRun, RevisionsThatLoseTheRaceForTheHeadDoNotStayBehind) {
  start_device(data(), tmp_ / "home-a");
  configure();
  ASSERT_TRUE(sync_now().second.contains("result"));
  swap_device();
  start_device(tmp_ / "data-b", tmp_ / "home-b");
  configure();
  ASSERT_TRUE(sync_now().second.contains("result"));
  const std::size_t start = s3().mark();

  const char* themes[] = {"dark", "light"};
  const char* languages[] = {"de", "fr"};
  for (int round = 0; round < 12; ++round) {
    result("settings.set", {{"theme", themes[round % 2]}});
    swap_device();
    result("settings.set", {{"language", languages[round % 2]}});
    const int b = send("configSync.syncNow");
    swap_device();
    const int a = send("configSync.syncNow");
    std::vector<json> aside;
    ASSERT_TRUE(answer_of(a, aside).contains("result")) << round;
    swap_device();
    ASSERT_TRUE(answer_of(b, aside).contains("result")) << round;
    swap_device();
  }

  std::set<std::string> stored;
  for (const auto& r : s3().requests(start)) {
    const std::string path = r["path"];
    const auto at = path.find("/revisions/");
    if (at == std::string::npos) continue;
    const std::string id = path.substr(at + 11);
    if (r["method"] == "PUT" && r["status"] == 200) stored.insert(id);
    if (r["method"] == "DELETE" && r["status"].get<int>() / 100 == 2) stored.erase(id);
  }
  std::set<std::string> named;
  for (const auto& h : result("configSync.listHistory")) named.insert(h["revisionId"].get<std::string>());
  std::vector<std::string> outside;
  std::ranges::set_difference(stored, named, std::back_inserter(outside));
  EXPECT_EQ(outside, std::vector<std::string>{}) << stored.size() << " revision objects written";
  EXPECT_GT(stored.size(), 12u);
}

}  // namespace
}  // namespace host::test
