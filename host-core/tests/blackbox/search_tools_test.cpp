// Glob and Grep through tools.workspaceExecute, on a generated workspace with dot files,
// build output, ignore files, CRLF and binary files and links out of the tree. Every Grep
// runs three ways (rg on, switched off, named but missing) and the answers must agree.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>

#include "blackbox/host_fixture.hpp"

namespace host::test {
namespace {

using Json = nlohmann::json;

// The time is set last because writing the file would replace it with the current time. Tests
// depend on these times, since results come newest first.
void put(const std::string& path, const std::string& data, long mtime_s) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  write_all(path, data);
  struct timeval times[2] = {{mtime_s, 0}, {mtime_s, 0}};
  ::utimes(path.c_str(), times);
}

// The first three are the ways that must agree; "recorded" puts a script in front of rg that notes
// its arguments.
enum class Rg { on, disabled, missing, recorded };

class SearchTools : public HostFixture {
 protected:
  void SetUp() override {
    // The five files a search for "hello" should return sit at t+5 down to t+1, which fixes their
    // order: a.ts, src/b.ts, src/x/c.ts, notes.md, .eslintrc. Files that must stay out are mostly
    // at t+80 or later, so one that slipped through would come first and take a place under any
    // limit.
    const long t = 1'700'000'000;
    put(ws_ / ".git/HEAD", "ref: refs/heads/main\n", t);
    put(ws_ / ".git/objects/ab/cd", "hello object\n", t + 90);
    put(ws_ / "a.ts", "export const hello = 1;\n", t + 5);
    put(ws_ / "src/b.ts", "// hello from b\r\nsecond line\r\n", t + 4);
    put(ws_ / "src/x/c.ts", "hello c\n", t + 3);
    put(ws_ / "notes.md", "say hello\n", t + 2);
    put(ws_ / ".eslintrc", "{ \"hello\": true }\n", t + 1);
    put(ws_ / "node_modules/pkg/index.ts", "hello module\n", t + 80);
    put(ws_ / "node_modules/pkg/.env", "hello=secret\n", t + 80);
    put(ws_ / "app.log", "hello log\n", t + 80);
    put(ws_ / ".env", "hello=secret\n", t + 80);
    put(ws_ / ".env.local", "hello=secret\n", t + 80);
    // The length is given because the string would otherwise end at the NUL: five letters plus
    // three control bytes make 8.
    put(ws_ / "image.bin", std::string("hello\0\1\2", 8), t + 80);
    put(outside_ / "passwd", "hello outside\n", t + 99);
    std::filesystem::create_symlink(outside_ / "passwd", ws_ / "linked.txt");
    // A folder link as well as a file link, since a search could leave the workspace either by
    // opening a linked file or by walking into a linked folder.
    std::filesystem::create_directory_symlink(outside_.path(), ws_ / "outside_dir");
  }

  void start(Rg way) {
    // At most one of the two gets a value; for Rg::on both stay unset.
    std::optional<std::string> disable, named;
    if (way == Rg::disabled) disable = "";
    if (way == Rg::missing) named = tmp_ / "no-such-rg";
    if (way == Rg::recorded) {
      named = tools_ / "rg";
      // Writes one argument per line and then replaces itself with the rg found on the PATH, so
      // the search still gives real results. Each start overwrites args.txt, which leaves the
      // arguments of the latest one.
      write_all(*named, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (tools_ / "args.txt") + "'\nexec rg \"$@\"\n");
      ::chmod(named->c_str(), 0755);
    }
    // HOME and XDG_CONFIG_HOME point to a fresh folder, so ignore rules and settings of the user
    // running the tests cannot change what is found.
    host_ = std::make_unique<HostProcess>(HostOptions{{{"YORL_VODE_DATA_DIR", tmp_.path()},
                                                       {"YORL_VODE_DISABLE_RG", disable},
                                                       {"YORL_VODE_RG", named},
                                                       {"HOME", home_.path()},
                                                       {"XDG_CONFIG_HOME", home_.path()}},
                                                      {},
                                                      {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  }

  // Returns the tool's own outcome, which can be a failure: a refused tool call still arrives as a
  // JSON-RPC result, with errorCode inside. Tests of refusals use this, the others content().
  Json exec(const std::string& tool, const Json& args) {
    Json answer = call("tools.workspaceExecute", {{"sessionId", "s1"}, {"toolCallId", "c" + std::to_string(id_)},
                                                  {"path", ws_.path()}, {"toolName", tool}, {"args", args}});
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    return answer.value("result", Json::object());
  }
  Json content(const std::string& tool, const Json& args) {
    Json r = exec(tool, args);
    EXPECT_EQ(r["ok"], true) << r.dump();
    return r.value("content", Json::object());
  }

  // The same Grep with rg on, switched off and missing; the agreed content.
  Json grep_three_ways(const Json& args) {
    std::vector<Json> answers;
    // Every way gets a new host, because the choice is made through environment variables fixed
    // when the process starts.
    for (Rg way : {Rg::on, Rg::disabled, Rg::missing}) {
      start(way);
      answers.push_back(content("Grep", args));
    }
    EXPECT_EQ(answers[0], answers[1]) << args.dump();
    EXPECT_EQ(answers[0], answers[2]) << args.dump();
    return answers[0];
  }

  // Kept apart from tmp_, the host's data directory, so neither the host's files nor the rg script
  // turn up in a search of ws_.
  TempDir ws_, outside_, home_, tools_;
};

TEST_F(SearchTools, GlobMatchesNamesOrPathsNewestFirstAndSkipsIgnoredAndDenied) {
  start(Rg::on);
  // A pattern without a slash is matched against the file name at any depth. With a slash it is
  // matched against the path, and there * stops at a folder boundary, which is why src/x/c.ts is
  // absent from the next result.
  EXPECT_EQ(content("Glob", {{"pattern", "*.ts"}})["matches"], Json({"a.ts", "src/b.ts", "src/x/c.ts"}));
  EXPECT_EQ(content("Glob", {{"pattern", "src/*.ts"}})["matches"], Json({"src/b.ts"}));
  // The highest limit, so that a forbidden path cannot go unnoticed by being cut off.
  Json all = content("Glob", {{"pattern", "**/*"}, {"limit", 1000}});
  for (const auto& m : all["matches"]) {
    const std::string path = m;
    EXPECT_FALSE(path.starts_with("node_modules/") || path.starts_with(".git/") || path == "app.log" ||
                 path == ".env" || path == ".env.local")
        << path;
  }
  EXPECT_NE(std::find(all["matches"].begin(), all["matches"].end(), ".eslintrc"), all["matches"].end());
  // The link's own name is listed; nothing is listed through the folder link.
  EXPECT_NE(std::find(all["matches"].begin(), all["matches"].end(), "linked.txt"), all["matches"].end());
  // Naming an ignored folder as the path opens it for the search, but the .env inside it stays
  // hidden: ignoring can be overridden this way and denial cannot.
  EXPECT_EQ(content("Glob", {{"pattern", "**/*"}, {"path", "node_modules"}})["matches"],
            Json({"node_modules/pkg/index.ts"}));
  // The user-wide ignore file lives in the data folder the host runs on.
  write_all(tmp_ / "ignore", "*.md\n");
  // The ignore file was written while the host was running, so it takes effect without a restart,
  // for both tools.
  EXPECT_EQ(content("Glob", {{"pattern", "*.md"}})["count"], 0);
  EXPECT_EQ(content("Grep", {{"pattern", "hello"}, {"include", "*.md"}})["count"], 0);
}

TEST_F(SearchTools, GlobLimitAndErrors) {
  start(Rg::on);
  Json two = content("Glob", {{"pattern", "*.ts"}, {"limit", 2}});
  EXPECT_EQ(two, (Json{{"count", 2},
                       {"matches", {"a.ts", "src/b.ts"}},
                       {"truncated", true},
                       {"notice", "more files match; raise limit (max 1000) or narrow pattern/path. Results are "
                                  "ordered by modification time, newest first"}}));
  // Exactly three files match, so a limit of 3 is the boundary: everything fits and there is
  // neither truncation nor a notice.
  Json three = content("Glob", {{"pattern", "*.ts"}, {"limit", 3}});
  EXPECT_EQ(three["truncated"], false);
  EXPECT_FALSE(three.contains("notice"));
  EXPECT_EQ(content("Glob", {{"pattern", ""}})["count"], 0);

  Json bad = exec("Glob", {{"pattern", "a["}});
  EXPECT_EQ(bad["errorCode"], "INVALID_ARGUMENT");
  EXPECT_TRUE(bad["content"]["error"].get<std::string>().starts_with("error parsing glob 'a[': "));
  Json file = exec("Glob", {{"pattern", "*"}, {"path", "a.ts"}});
  EXPECT_EQ(file["content"]["error"], "path is not a directory: a.ts");
  Json out = exec("Glob", {{"pattern", "*"}, {"path", "../"}});
  EXPECT_EQ(out["errorCode"], "PATH_OUTSIDE_WORKSPACE");
}

TEST_F(SearchTools, GrepContentIsTheSameWithAndWithoutRg) {
  Json r = grep_three_ways({{"pattern", "hello"}});
  std::vector<std::string> paths;
  for (const auto& m : r["matches"]) paths.push_back(m["path"]);
  EXPECT_EQ(paths, (std::vector<std::string>{"a.ts", "src/b.ts", "src/x/c.ts", "notes.md", ".eslintrc"}));
  // The line ends in CRLF in the file; the reported text has lost the carriage return as well as
  // the newline.
  EXPECT_EQ(r["matches"][1], (Json{{"path", "src/b.ts"}, {"line", 1}, {"text", "// hello from b"}}));
  EXPECT_EQ(r["files"], 5);
  ASSERT_TRUE(r.contains("tags"));
  EXPECT_EQ(r["tags"].size(), 5u);
  EXPECT_EQ(r["tags"]["a.ts"].get<std::string>().size(), 4u);

  Json named = grep_three_ways({{"pattern", "hello"}, {"path", "node_modules"}, {"outputMode", "count"}});
  // Parsed from text because a brace list with a single element may collapse into that element
  // instead of making an array.
  EXPECT_EQ(named["counts"], Json::parse(R"([{"path":"node_modules/pkg/index.ts","count":1}])"));
  // The result is dropped since the comparisons happen inside the helper. Four files match here,
  // a.ts, src/b.ts, src/x/c.ts and notes.md, so a limit of 3 makes the three ways agree on which
  // one is cut.
  grep_three_ways({{"pattern", "HELLO"}, {"caseInsensitive", true}, {"include", "*.{ts,md}"}, {"headLimit", 3}});
  Json one = grep_three_ways({{"pattern", "^second"}, {"path", "src/b.ts"}});
  EXPECT_EQ(one["matches"], Json::parse(R"([{"path":"src/b.ts","line":2,"text":"second line"}])"));
}

TEST_F(SearchTools, GrepModesAndErrors) {
  start(Rg::on);
  Json snake = content("Grep", {{"pattern", "hello"}, {"outputMode", "files_with_matches"}});
  // Both spellings of the mode are accepted, but the capital in "Content" below is refused.
  EXPECT_EQ(snake, content("Grep", {{"pattern", "hello"}, {"outputMode", "filesWithMatches"}}));
  EXPECT_EQ(snake["files"], Json({"a.ts", "src/b.ts", "src/x/c.ts", "notes.md", ".eslintrc"}));
  Json mode = exec("Grep", {{"pattern", "hello"}, {"outputMode", "Content"}});
  EXPECT_EQ(mode["errorCode"], "INVALID_ARGUMENT");
  EXPECT_EQ(mode["content"]["error"], "unknown outputMode: Content (content | filesWithMatches | count)");
  EXPECT_EQ(exec("Grep", Json::object())["content"]["error"], "pattern required");
  Json regex = exec("Grep", {{"pattern", "a("}});
  EXPECT_EQ(regex["errorCode"], "INVALID_ARGUMENT");
  EXPECT_EQ(regex["content"]["error"], "missing closing parenthesis");
  EXPECT_EQ(exec("Grep", {{"pattern", "x"}, {"path", "nope"}})["content"]["error"],
            "path is not a file or directory: nope");
}

TEST_F(SearchTools, TheHostStartsRgWithTheSearchArguments) {
  start(Rg::recorded);
  content("Grep", {{"pattern", "hello"}, {"headLimit", 5}, {"include", "*.ts"}});
  const std::string args = read_all(tools_ / "args.txt");
  // --max-count is one more than headLimit, so 5 gives 6. Only the start and the end of the list
  // are pinned, which leaves room for further globs between them.
  EXPECT_TRUE(args.starts_with("--json\n--no-config\n--hidden\n--max-count\n6\n--glob\n!id_rsa\n")) << args;
  // -e keeps a pattern that begins with a dash from being read as an option, and -- does the same
  // for the path.
  EXPECT_TRUE(args.ends_with("--glob\n*.ts\n-e\nhello\n--\n" + ws_.path() + "\n")) << args;
}

}  // namespace
}  // namespace host::test
