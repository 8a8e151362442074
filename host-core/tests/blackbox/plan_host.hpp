#pragma once
// One host on a fresh data folder that keeps the notifications it reads before each answer,
// with a project workspace for plan files and reads of the database through the sqlite3 CLI.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "blackbox/host_process.hpp"
#include "support/temp_dir.hpp"

namespace host::test {

class PlanHost : public ::testing::Test {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    std::filesystem::create_directories(workspace());
    start();
  }
  void start() {
    host_ = std::make_unique<HostProcess>(HostOptions{{{"YORL_VODE_DATA_DIR", tmp_ / "data"}, {"TZ", "UTC"}}, {}, {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  }
  void restart() {
    host_.reset();
    start();
  }
  std::string workspace() const { return tmp_ / "work"; }

  // The answer of one request; the notifications read before it land in `notes`.
  json call(const std::string& method, const json& params = json::object()) {
    notes.clear();
    const int id = ++id_;
    host_->send_json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    auto answer = host_->read_answer(id, std::chrono::seconds(10), &notes);
    EXPECT_TRUE(answer.has_value()) << method;
    return answer.value_or(json::object());
  }
  json result(const std::string& method, const json& params = json::object()) {
    json answer = call(method, params);
    EXPECT_TRUE(answer.contains("result")) << method << " " << answer.dump();
    return answer.value("result", json::object());
  }
  // {code, errorCode, message} of a failed request.
  json error(const std::string& method, const json& params) {
    json answer = call(method, params);
    EXPECT_TRUE(answer.contains("error")) << method << " " << answer.dump();
    json e = answer.value("error", json::object());
    return {{"code", e.value("code", 0)}, {"errorCode", e.value("data", json::object()).value("errorCode", "")},
            {"message", e.value("message", "")}};
  }
  static json err(int code, const std::string& error_code, const std::string& message) {
    return {{"code", code}, {"errorCode", error_code}, {"message", message}};
  }

  std::string create_session(const json& params = json::object()) {
    json p = params;
    if (!p.contains("projectPath")) p["projectPath"] = workspace();
    return result("session.create", p)["session"]["id"];
  }
  std::string begin_turn(const std::string& session) {
    return result("session.beginTurn", {{"sessionId", session}})["turnId"];
  }

  // The sqlite3 CLI's list output of one query on the host's database.
  std::string sql(const std::string& query) {
    const std::string command = "sqlite3 '" + (tmp_ / "data/kiv.sqlite") + "' \"" + query + "\"";
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
      ::pclose(pipe);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  TempDir tmp_;
  std::unique_ptr<HostProcess> host_;
  std::vector<json> notes;
  int id_ = 0;
};

}  // namespace host::test
