#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "blackbox/host_process.hpp"

namespace host::test {
namespace {

using nlohmann::json;

class AppRequests : public ::testing::Test {
 protected:
  void start() {
    host_ = std::make_unique<HostProcess>(HostOptions{{{"YORL_VODE_DATA_DIR", std::string(tmp_ / "data")}}, {}, {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  }
  void restart() {
    host_->close_stdin();
    ASSERT_EQ(host_->wait(), 0);
    start();
  }
  json call(const std::string& method, const json& params = json::object()) {
    host_->send_json({{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}});
    return host_->read_answer(id_).value_or(json::object());
  }

  TempDir tmp_;
  std::unique_ptr<HostProcess> host_;
  int id_ = 0;
};

TEST_F(AppRequests, HandshakeRestoresTheLastWorkspaceWithItsGroupOnlyWhenTheGroupListsIt) {
  const std::string a = tmp_ / "a", b = tmp_ / "b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  start();
  const std::string group = call("project.group.create", {{"name", "G"}, {"folders", {a}}})["result"]["group"]["id"];
  ASSERT_FALSE(group.empty());

  ASSERT_TRUE(call("workspace.set", {{"path", a}, {"groupId", group}}).contains("result"));
  restart();
  json ws = call("workspace.get")["result"]["workspace"];
  EXPECT_EQ(ws["path"], a);
  EXPECT_EQ(ws["project_group_id"], group);

  // A stored group that does not list the restored folder is not attached to it.
  ASSERT_TRUE(call("workspace.set", {{"path", b}}).contains("result"));
  host_->close_stdin();
  ASSERT_EQ(host_->wait(), 0);
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((tmp_ / "data/kiv.sqlite").c_str(), &db), SQLITE_OK);
  const std::string put = "INSERT OR REPLACE INTO kv(ns, key, value_json, updated_at) VALUES('app', "
                          "'currentProjectGroupId', '\"" + group + "\"', 0)";
  EXPECT_EQ(sqlite3_exec(db, put.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  start();
  ws = call("workspace.get")["result"]["workspace"];
  EXPECT_EQ(ws["path"], b);
  EXPECT_FALSE(ws.contains("project_group_id")) << ws.dump();
}

TEST_F(AppRequests, OnboardingPromptStepFollowsTheSessionCount) {
  start();
  auto prompt_done = [&] {
    const json answer = call("app.getOnboarding");
    for (const auto& step : answer["result"]["steps"])
      if (step["id"] == "prompt") return step["done"].get<bool>();
    ADD_FAILURE() << "no prompt step";
    return false;
  };
  EXPECT_FALSE(prompt_done());
  ASSERT_TRUE(call("session.create").contains("result"));
  EXPECT_TRUE(prompt_done());
  EXPECT_TRUE(call("app.getOnboarding")["result"]["showChecklist"]);  // still no provider
}

}  // namespace
}  // namespace host::test
