/*
 * Runs the host as a separate process and checks its mcp.* requests, both by their JSON-RPC
 * answers and by the files they leave on disk. The fixture starts a host on a temporary folder and
 * shakes hands before the test body runs. Requests go through call, which matches an answer to its
 * id; result and error wrap it, record a failure if the other kind came back, and return the inner
 * object. The folder outlives the process, so a test can drop the host and start a new one on the
 * same files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "blackbox/host_process.hpp"

namespace host::test {
namespace {

using nlohmann::json;

class McpRequests : public ::testing::Test {
 protected:
  // Kept apart from SetUp so that a test can run it again after host_.reset(); create_directories
  // accepts a folder that already exists, so stored data stays.
  void start() {
    std::filesystem::create_directories(tmp_ / "data");
    host_ = std::make_unique<HostProcess>(
        HostOptions{{{"YORL_VODE_DATA_DIR", tmp_ / "data"}, {"YORL_VODE_AGENTS_DIR", tmp_ / "agents"}}, {}, {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  }
  void SetUp() override { start(); }

  // A missing answer is recorded as a failure and becomes an empty object, so the test goes on to
  // its next checks. The id counter is not reset on a restart.
  json call(const std::string& method, const json& params) {
    host_->send_json({{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}});
    auto answer = host_->read_answer(id_);
    EXPECT_TRUE(answer.has_value()) << method;
    return answer.value_or(json::object());
  }
  // Uses EXPECT because gtest's ASSERT macros need a function that returns void.
  json result(const std::string& method, const json& params) {
    json answer = call(method, params);
    EXPECT_TRUE(answer.contains("result")) << method << " " << answer.dump();
    return answer.value("result", json::object());
  }
  json error(const std::string& method, const json& params) {
    json answer = call(method, params);
    EXPECT_TRUE(answer.contains("error")) << method << " " << answer.dump();
    return answer.value("error", json::object());
  }

  // Declared before host_, so it is destroyed after it: the process object goes first, then its
  // folder.
  TempDir tmp_;
  std::unique_ptr<HostProcess> host_;
  int id_ = 0;
};

TEST_F(McpRequests, UpsertWritesThePrivateFileAndSwitchesAreStoredApart) {
  // The fields are nested under "server" here, while later upserts pass them flat; both shapes
  // have to work.
  json saved = result("mcp.upsert", {{"server", {{"id", "gh"}, {"label", "Git"}, {"transport", "stdio"}, {"command", "node"}}}});
  EXPECT_EQ(saved["server"]["enabled"], true);
  EXPECT_EQ(saved["server"]["level"], "global");
  const std::string file = tmp_ / "agents/servers/gh.json";
  EXPECT_EQ(read_all(file),
            "{\n  \"id\": \"gh\",\n  \"label\": \"Git\",\n  \"description\": null,\n  \"transport\": \"stdio\",\n"
            "  \"command\": \"node\",\n  \"args\": [],\n  \"env\": {},\n  \"url\": null,\n  \"headers\": {}\n}");
  // The mask drops the file type bits, leaving 0600: read and write for the owner, nothing for
  // others.
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // No "enabled" is sent, and the expected outcome is false. The switch lands in mcp.json under a
  // key that is itself JSON text, which is why its quotes are escaped.
  json off = result("mcp.setEnabled", {{"id", "gh"}});
  EXPECT_EQ(off["server"]["enabled"], false);
  EXPECT_EQ(read_all(tmp_ / "data/agent-capabilities/mcp.json"),
            "{\n  \"values\": {\n    \"{\\\"kind\\\":\\\"mcp\\\",\\\"level\\\":\\\"global\\\",\\\"id\\\":\\\"gh\\\"}\": false\n  }\n}");

  // Kept over a restart, and a stored timeout survives an update that leaves it out.
  result("mcp.upsert", {{"id", "gh"}, {"timeoutSeconds", 30}});
  // Reset comes first because start() alone would build the new process before the assignment
  // dropped the old one.
  host_.reset();
  start();
  json listed = result("mcp.list", json::object());
  ASSERT_EQ(listed["servers"].size(), 1u);
  EXPECT_EQ(listed["servers"][0]["enabled"], false);
  EXPECT_EQ(listed["servers"][0]["timeoutSeconds"], 30);
  // The last upsert sent just id and timeoutSeconds, so the command must come from the first: an
  // update merges into the stored server.
  EXPECT_EQ(listed["servers"][0]["command"], "node");
  EXPECT_EQ(listed["statuses"], json::array());
}

TEST_F(McpRequests, RefusalsCarryTheirCodes) {
  struct Case {
    json params;
    int code;
    std::string message;
  };
  // Each row pins one rule, such as 601 lying one above the limit or an empty args array still
  // counting as set. The last row names no transport either, yet the answer is about projectPath
  // and has code 1018.
  for (const auto& c : std::vector<Case>{
           {{{"id", "1x"}, {"transport", "stdio"}, {"command", "n"}}, 1015,
            "MCP_INVALID: id must match [a-zA-Z][a-zA-Z0-9_-]{0,63}"},
           {{{"id", "h"}, {"transport", "http"}, {"url", "ftp://host"}}, 1015, "MCP_INVALID: url must use http or https"},
           {{{"id", "h"}, {"transport", "http"}, {"url", "https://:8080"}}, 1015, "MCP_INVALID: url must include a host"},
           {{{"id", "h"}, {"transport", "http"}, {"url", "https://x"}, {"args", json::array()}}, 1015,
            "MCP_INVALID: an http server must not set command, args or env"},
           {{{"id", "s"}, {"transport", "stdio"}, {"command", "n"}, {"timeoutSeconds", 601}}, 1015,
            "MCP_INVALID: timeoutSeconds must be between 1 and 600"},
           {{{"id", "s"}, {"transport", "stdio"}, {"command", "n"}, {"env", {{"A-B", "v"}}}}, 1015,
            "MCP_INVALID: env key \"A-B\" is not allowed"},
           {{{"id", "s"}, {"level", "project"}}, 1018, "CAPABILITY_INVALID: projectPath is required for project MCP servers"},
       }) {
    json e = error("mcp.upsert", c.params);
    EXPECT_EQ(e["code"], c.code) << c.params.dump();
    EXPECT_EQ(e["message"], c.message) << c.params.dump();
  }
  EXPECT_EQ(error("mcp.list", {{"level", "project"}})["code"], 1018);
  // Removing an unknown id is a normal answer with ok false, not an error.
  EXPECT_EQ(result("mcp.remove", {{"id", "none"}})["ok"], false);
}

TEST_F(McpRequests, TransferRenamesOnClashAndProjectServersHideGlobalOnes) {
  const std::string project = tmp_ / "proj";
  result("mcp.upsert", {{"id", "gh"}, {"label", "Git"}, {"transport", "stdio"}, {"command", "node"}});
  // Same id on another level, so both servers exist; mcp.active then lists just the project one,
  // known by its http transport.
  result("mcp.upsert", {{"id", "gh"}, {"label", "git"}, {"level", "project"}, {"projectPath", project},
                        {"transport", "http"}, {"url", "https://example.com/mcp"}});
  json active = result("mcp.active", {{"projectPath", project}});
  ASSERT_EQ(active["servers"].size(), 1u);
  EXPECT_EQ(active["servers"][0]["transport"], "http");

  // The project already holds gh, so the global server arrives as gh-2 and its label gets a
  // matching suffix. It is a move: the source file must be gone.
  json moved = result("mcp.transfer", {{"id", "gh"}, {"from", {{"level", "global"}}},
                                       {"to", {{"level", "project"}, {"projectPath", project}}}});
  EXPECT_EQ(moved["server"]["id"], "gh-2");
  EXPECT_EQ(moved["server"]["label"], "Git (2)");
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "agents/servers/gh.json"));
  EXPECT_TRUE(std::filesystem::exists(project + "/.agents/servers/gh-2.json"));
  // No global gh is left after the move, and the answer is a null server rather than an error.
  EXPECT_EQ(result("mcp.setScope", {{"id", "gh"}, {"scope", {{"mode", "global"}}}})["server"], nullptr);
}

}  // namespace
}  // namespace host::test
