#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "blackbox/host_fixture.hpp"

namespace host::test {
namespace {

using Json = nlohmann::json;

class WorkspaceTools : public HostFixture {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(ws_.path() + "/src");
    start_host(tmp_.path());
  }

  Json exec(const std::string& tool, const Json& args, const std::string& id = "call-1") {
    return call("tools.workspaceExecute", {{"sessionId", "s1"}, {"toolCallId", id}, {"path", ws_.path()},
                                           {"toolName", tool}, {"mode", "plan"}, {"args", args}});
  }
  Json exec_result(const std::string& tool, const Json& args, const std::string& id = "call-1") {
    Json answer = exec(tool, args, id);
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    return answer.value("result", Json::object());
  }

  TempDir ws_;
};

TEST_F(WorkspaceTools, ReadOfAFolderSuggestsGlob) {
  Json r = exec_result("Read", {{"path", "src"}});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["isError"], true);
  EXPECT_EQ(r["denied"], false);
  EXPECT_EQ(r["errorCode"], "INVALID_ARGUMENT");
  EXPECT_EQ(r["content"],
            (Json{{"code", "INVALID_ARGUMENT"},
                  {"error",
                   "Read requires a file, but src is a directory; use Glob with path=\"src\" and pattern=\"**/*\" "
                   "(activate Glob first if it is deferred)"},
                  {"suggestedArgs", {{"path", "src"}, {"pattern", "**/*"}}},
                  {"suggestedTool", "Glob"}}));
}

TEST_F(WorkspaceTools, PathsLeavingTheWorkspaceAreDenied) {
  TempDir outside;
  write_all(outside / "secret.txt", "s");
  ASSERT_EQ(::symlink((outside / "secret.txt").c_str(), (ws_ / "link.txt").c_str()), 0);
  for (const std::string& path : std::vector<std::string>{"../x.txt", "link.txt", outside / "secret.txt"}) {
    Json r = exec_result("Read", {{"path", path}});
    EXPECT_EQ(r["errorCode"], "PATH_OUTSIDE_WORKSPACE") << path;
    EXPECT_EQ(r["denied"], true) << path;
    EXPECT_EQ(r["content"]["error"], "PATH_OUTSIDE_WORKSPACE") << path;
  }
}

TEST_F(WorkspaceTools, WriteOfADeniedNameLeavesNoFile) {
  Json r = exec_result("Write", {{"path", ".env"}, {"content", "KEY=1"}});
  EXPECT_EQ(r["errorCode"], "WORKSPACE_PATH_DENIED");
  EXPECT_EQ(r["denied"], false);
  EXPECT_EQ(r["content"]["error"],
            ".env is blocked by the workspace security denylist (private keys, .env files, and credential bundles "
            "are never exposed to tools)");
  EXPECT_FALSE(std::filesystem::exists(ws_ / ".env"));
}

// `ln .env notes.txt` gives a denied file an innocent name: no tool shows or changes it.
TEST_F(WorkspaceTools, AHardLinkToADeniedFileShowsAndChangesNothing) {
  write_all(ws_ / ".env", "TOKEN=hunter2\n");
  ASSERT_EQ(::link((ws_ / ".env").c_str(), (ws_ / "notes.txt").c_str()), 0);
  write_all(ws_ / "src/plain.txt", "no secret here\n");
  const std::string refusal =
      "notes.txt is blocked by the workspace security denylist (the file has 2 hard links, and its other names, "
      "which could be a private key or .env file, cannot be checked)";
  Json read = exec_result("Read", {{"path", "notes.txt"}}, "r");
  EXPECT_EQ(read["errorCode"], "WORKSPACE_PATH_DENIED");
  EXPECT_EQ(read["content"]["error"], refusal);
  Json edit = exec_result("Edit", {{"path", "notes.txt"}, {"old_string", "hunter2"}, {"new_string", "x"}}, "e");
  EXPECT_EQ(edit["content"]["error"], refusal);
  Json write = exec_result("Write", {{"path", "notes.txt"}, {"content", "x\n"}}, "w");
  EXPECT_EQ(write["content"]["error"], refusal);
  EXPECT_EQ(read_all(ws_ / ".env"), "TOKEN=hunter2\n");

  EXPECT_EQ(exec_result("Glob", {{"pattern", "**/*"}}, "g")["content"]["matches"], (Json{"src/plain.txt"}));
  for (const char* path : {"", "notes.txt"}) {
    Json args{{"pattern", "hunter2|secret"}};
    if (*path) args["path"] = path;
    Json grep = exec_result("Grep", args, std::string("s") + path)["content"];
    EXPECT_EQ(grep.dump().find("hunter2"), std::string::npos) << grep.dump();
    EXPECT_FALSE(grep.contains("tags") && grep["tags"].contains("notes.txt")) << grep.dump();
  }
}

TEST_F(WorkspaceTools, WriteThenEditWithTheReturnedTag) {
  Json w = exec_result("Write", {{"path", "a/b.txt"}, {"content", "[x#1A2B]\n1:alpha\n2:beta\n"}}, "w1");
  ASSERT_EQ(w["ok"], true) << w.dump();
  EXPECT_EQ(read_all(ws_ / "a/b.txt"), "alpha\nbeta\n");
  const std::string tag = w["content"]["tag"];
  EXPECT_EQ(w["content"], (Json{{"bytes", 11}, {"header", "[a/b.txt#" + tag + "]"}, {"path", "a/b.txt"},
                                {"root", "workspace"}, {"tag", tag}}));
  EXPECT_FALSE(w.contains("errorCode"));
  EXPECT_FALSE(w.contains("isError"));

  Json e = exec_result("Edit", {{"path", "a/b.txt"}, {"tag", tag}, {"ops", "PUT 2.=2:\n+gamma"}}, "e1");
  ASSERT_EQ(e["ok"], true) << e.dump();
  EXPECT_EQ(read_all(ws_ / "a/b.txt"), "alpha\ngamma\n");
  EXPECT_EQ(e["content"]["path"], "a/b.txt");
  EXPECT_NE(e["content"]["tag"], tag);

  Json r = exec_result("Read", {{"path", "a/b.txt"}}, "r1");
  EXPECT_EQ(r["content"]["content"], "[a/b.txt#" + e["content"]["tag"].get<std::string>() + "]\n1:alpha\n2:gamma");
}

// The tags of a Grep are recorded under the file's own path with the lines it showed: an Edit
// of a shown line takes the tag, one of an unshown line is refused. The workspace is named
// through a link, and the in-process searcher also reaches the file through a link of its own.
TEST_F(WorkspaceTools, GrepTagsLetAnEditChangeOnlyTheLinesItShowed) {
  for (const bool in_process : {false, true}) {
    TempDir data;
    host_ = std::make_unique<HostProcess>(HostOptions{
        {{"YORL_VODE_DATA_DIR", data.path()},
         {"YORL_VODE_DISABLE_RG", in_process ? std::optional<std::string>("1") : std::nullopt}},
        {},
        {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
    TempDir root;
    const std::string ws = root / "ws";
    std::filesystem::create_directories(ws + "/a");
    write_all(ws + "/a/b.txt", "alpha\nneedle one\ngamma\nneedle two\n");
    std::filesystem::create_symlink("a/b.txt", ws + "/link.txt");
    std::filesystem::create_directory_symlink(ws, root / "named");
    auto run = [&](const std::string& tool, const Json& args, const std::string& id) {
      Json answer = call("tools.workspaceExecute", {{"sessionId", "s1"}, {"toolCallId", id}, {"path", root / "named"},
                                                    {"toolName", tool}, {"mode", "plan"}, {"args", args}});
      return answer.value("result", Json::object());
    };

    Json grep = run("Grep", {{"pattern", "needle"}}, "g1")["content"];
    ASSERT_TRUE(grep["tags"].contains("a/b.txt")) << grep.dump();
    EXPECT_EQ(grep["tags"].contains("link.txt"), in_process) << grep.dump();
    const std::string tag = grep["tags"]["a/b.txt"];
    Json unseen = run("Edit", {{"path", "a/b.txt"}, {"tag", tag}, {"ops", "PUT 1.=1:\n+ALPHA"}}, "e1");
    EXPECT_EQ(unseen["errorCode"], "EDIT_LINES_UNSEEN") << unseen.dump();
    Json seen = run("Edit", {{"path", "a/b.txt"}, {"tag", tag}, {"ops", "PUT 4.=4:\n+needle 2"}}, "e2");
    EXPECT_EQ(seen["ok"], true) << seen.dump();
    EXPECT_EQ(read_all(ws + "/a/b.txt"), "alpha\nneedle one\ngamma\nneedle 2\n");
  }
}

TEST_F(WorkspaceTools, AnAbortQueuedFirstStopsTheLaterCall) {
  EXPECT_EQ(result("tools.workspaceAbort", {{"sessionId", "s1"}, {"toolCallId", "w9"}}),
            (Json{{"aborted", true}, {"found", false}, {"ok", true}, {"queued", true}}));
  Json r = exec_result("Write", {{"path", "z.txt"}, {"content", "x"}}, "w9");
  EXPECT_EQ(r["errorCode"], "TOOL_ABORTED");
  EXPECT_EQ(r["content"], (Json{{"code", "TOOL_ABORTED"}, {"error", "tool aborted"}}));
  EXPECT_FALSE(std::filesystem::exists(ws_ / "z.txt"));
  // The abort was used up: the same key runs again.
  EXPECT_EQ(exec_result("Write", {{"path", "z.txt"}, {"content", "x"}}, "w9")["ok"], true);
}

TEST_F(WorkspaceTools, RequestErrors) {
  auto error_of = [&](const Json& params) {
    Json answer = call("tools.workspaceExecute", params);
    EXPECT_TRUE(answer.contains("error")) << answer.dump();
    return std::make_tuple(answer["error"].value("code", 0), answer["error"].value("message", ""),
                           answer["error"]["data"].value("errorCode", ""));
  };
  Json base{{"sessionId", "s1"}, {"toolCallId", "c"}, {"path", ws_.path()}, {"toolName", "Read"},
            {"args", {{"path", "x"}}}};
  auto with = [&](const std::string& key, const Json& value) {
    Json p = base;
    if (value.is_null()) p.erase(key); else p[key] = value;
    return p;
  };
  using E = std::tuple<int, std::string, std::string>;
  EXPECT_EQ(error_of(with("sessionId", std::string(257, 's'))), (E{1002, "sessionId required", "INVALID_PARAMS"}));
  EXPECT_EQ(error_of(Json::object()), (E{1002, "sessionId required", "INVALID_PARAMS"}));
  EXPECT_EQ(error_of(with("toolCallId", "")), (E{1002, "toolCallId required", "INVALID_PARAMS"}));
  EXPECT_EQ(error_of(with("path", nullptr)), (E{1002, "path required", "INVALID_PARAMS"}));
  EXPECT_EQ(error_of(with("path", "relative/dir")), (E{1002, "invalid workspace path", "INVALID_PARAMS"}));
  EXPECT_EQ(error_of(with("path", ws_.path() + "\tx")), (E{1002, "invalid workspace path", "INVALID_PARAMS"}));
  EXPECT_EQ(error_of(with("path", ws_.path() + "/missing")),
            (E{1002, "No such file or directory (os error 2)", "INVALID_PARAMS"}));
  write_all(ws_ / "file.txt", "x");
  EXPECT_EQ(error_of(with("path", ws_ / "file.txt")), (E{1002, "workspace must be a directory", "INVALID_PARAMS"}));
  EXPECT_EQ(error_of(with("timeoutMs", 0)),
            (E{1002, "timeoutMs must be positive and no greater than 2147483647", "INVALID_ARGUMENT"}));
  EXPECT_EQ(std::get<2>(error_of(with("args", nullptr))), "INVALID_PARAMS");

  Json todo = result("tools.workspaceExecute", with("toolName", "TodoWrite"));
  EXPECT_EQ(todo["errorCode"], "CAPABILITY_UNAVAILABLE");
  EXPECT_EQ(todo["content"], (Json{{"code", "CAPABILITY_UNAVAILABLE"}, {"error", "remote runner tool unavailable"}}));
  EXPECT_EQ(result("tools.workspaceExecute", with("timeoutMs", 1))["errorCode"], "FILE_NOT_FOUND");
}

TEST_F(WorkspaceTools, RemoteCompleteDeliversOnlyToAWaitingCall) {
  Json answer = call("tools.remoteComplete", {{"requestId", "r1"}, {"result", nullptr}});
  EXPECT_EQ(answer["error"]["code"], 1007);
  EXPECT_EQ(answer["error"]["message"], "remote tool request not found");
  EXPECT_EQ(call("tools.remoteComplete", {{"result", 1}})["error"]["message"], "requestId required");
  EXPECT_EQ(call("tools.remoteComplete", {{"requestId", "r1"}})["error"]["message"], "result required");
}

TEST_F(WorkspaceTools, FifoIsNeverOpened) {
  ASSERT_EQ(::mkfifo((ws_ / "pipe").c_str(), 0644), 0);
  Json r = exec_result("Read", {{"path", "pipe"}}, "f1");
  EXPECT_EQ(r["errorCode"], "INVALID_ARGUMENT");
  EXPECT_EQ(r["content"]["error"], "Read requires a regular file: pipe");
  EXPECT_EQ(exec_result("Write", {{"path", "pipe"}, {"content", "x"}}, "f2")["errorCode"], "INVALID_ARGUMENT");
}

}  // namespace
}  // namespace host::test
