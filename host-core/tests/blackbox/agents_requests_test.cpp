#include <gtest/gtest.h>

#include <filesystem>

#include "blackbox/host_process.hpp"

namespace host::test {
namespace {

using nlohmann::json;

class AgentRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "data");
    host_ = std::make_unique<HostProcess>(
        HostOptions{{{"YORL_VODE_DATA_DIR", tmp_ / "data"}, {"YORL_VODE_AGENTS_DIR", tmp_ / "agents"}}, {}, {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  }
  json call(const std::string& method, const json& params) {
    host_->send_json({{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}});
    auto answer = host_->read_answer(id_);
    EXPECT_TRUE(answer.has_value()) << method;
    return answer.value_or(json::object());
  }
  json result(const std::string& method, const json& params) {
    json answer = call(method, params);
    EXPECT_TRUE(answer.contains("result")) << method << " " << answer.dump();
    return answer.value("result", json::object());
  }

  TempDir tmp_;
  std::unique_ptr<HostProcess> host_;
  int id_ = 0;
};

TEST_F(AgentRequests, CreateWritesTheDefaultDocumentAndRefusesADuplicate) {
  json made = result("agents.create", {{"name", "Code Reviewer"}, {"description", "Reviews code"}});
  EXPECT_EQ(made["subagent"]["id"], "code-reviewer");
  EXPECT_EQ(made["subagent"]["tools"], json::array({"Read", "Glob", "Grep"}));
  EXPECT_EQ(read_all(tmp_ / "agents/subagents/code-reviewer.md"),
            "---\nname: code-reviewer\ndescription: Reviews code\ntools: [Read, Glob, Grep]\n---\n\n"
            "Do the work the task names and report only what the parent needs. Start with the first concrete step "
            "for `code-reviewer`.\n");
  json again = call("agents.create", {{"name", "code reviewer"}, {"description", "x"}});
  EXPECT_EQ(again["error"]["code"], 1017);
  EXPECT_EQ(again["error"]["message"], "SUBAGENT_INVALID: a subagent named \"code-reviewer\" already exists");
  EXPECT_EQ(call("agents.create", {{"name", "x"}, {"description", "d"}, {"tools", {"nope"}}})["error"]["message"],
            "SUBAGENT_INVALID: grant at least one known tool");
}

TEST_F(AgentRequests, RenameKeepsTheOffSwitchAndNeverReplacesAHandWrittenDocument) {
  result("agents.create", {{"name", "qa"}, {"description", "Checks"}, {"enabled", false}, {"maxTokens", 250000}});
  json renamed = result("agents.update", {{"id", "qa"}, {"name", "Quality"}});
  EXPECT_EQ(renamed["subagent"]["id"], "quality");
  EXPECT_EQ(renamed["subagent"]["enabled"], false);
  EXPECT_EQ(renamed["subagent"]["maxTokens"], 200000);
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "agents/subagents/qa.md"));

  // A document that does not list (no description) stays untouched.
  write_all(tmp_ / "agents/subagents/draft.md", "---\nname: draft\n---\nnotes");
  const std::string kept = "SUBAGENT_INVALID: a file draft.md exists and is not a valid subagent";
  json refused = call("agents.update", {{"id", "quality"}, {"name", "draft"}});
  EXPECT_EQ(refused["error"]["code"], 1017);
  EXPECT_EQ(refused["error"]["message"], kept);
  EXPECT_EQ(call("agents.create", {{"name", "Draft"}, {"description", "d"}})["error"]["message"], kept);
  EXPECT_EQ(read_all(tmp_ / "agents/subagents/draft.md"), "---\nname: draft\n---\nnotes");
  EXPECT_EQ(result("agents.update", {{"id", "none"}})["subagent"], nullptr);
  EXPECT_EQ(result("agents.remove", {{"id", "none"}})["ok"], false);
  EXPECT_EQ(result("agents.remove", {{"id", "quality"}})["ok"], true);
}

TEST_F(AgentRequests, BuiltinSwitchesUseTheSlug) {
  json off = result("agents.setBuiltinEnabled", {{"id", "  Web Research "}});
  EXPECT_EQ(off["id"], "web-research");
  EXPECT_EQ(result("agents.disabledBuiltins", json::object())["disabled"], json::array({"web-research"}));
  EXPECT_EQ(call("agents.setBuiltinEnabled", {{"id", "!!"}})["error"]["message"],
            "SUBAGENT_INVALID: a builtin handle is required");
  EXPECT_EQ(call("agents.read", json::object())["error"]["message"], "id required");
}

}  // namespace
}  // namespace host::test
