// The two Grep back ends on the same trees: rg (also behind a wrapper that records its
// arguments) and the in-process searcher must give the same result objects.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "tools/search/tree.hpp"
#include "tools/ripgrep/ripgrep.hpp"
#include "tools/search/in_process.hpp"
#include "tools/walk/ignore_rules.hpp"
#include "tools/walk/walk_workspace.hpp"

namespace host::tools {
namespace {

using nlohmann::json;
using test::put_file;

class Backends : public ::testing::Test {
 protected:
  void SetUp() override {
    env.unset("YORL_VODE_DISABLE_RG");
    env.unset("YORL_VODE_RG");
    const long t = 1'700'000'000;
    put_file(w / ".git/HEAD", "ref: refs/heads/main\n", t);
    put_file(w / ".git/objects/ab/cdef", "hello object\n", t + 50);
    put_file(w / ".gitignore", "gi.txt\n", t);
    put_file(w / "gi.txt", "hello gitignored\n", t + 40);
    put_file(w / ".yorl-workignore", "work_ignored.txt\n", t);
    put_file(w / "work_ignored.txt", "hello workignored\n", t + 40);
    put_file(w / "a.ts", "const hello = 1;\nfoo\n", t + 5);
    put_file(w / "src/b.ts", "Hello world\nhello again\nbye\n", t + 4);
    put_file(w / "src/x/c.ts", "hello c\n", t + 3);
    put_file(w / "crlf.txt", "hello crlf\r\nsecond\r\n", t + 2);
    put_file(w / "same1.md", "hello tie\n", t + 1);
    put_file(w / "same0.md", "hello tie\n", t + 1);
    std::string many;
    for (int i = 1; i <= 12; ++i) many += "hello " + std::to_string(i) + "\n\n";
    put_file(w / "notes.md", many, t + 6);
    put_file(w / ".eslintrc", "hello dot\n", t + 7);
    put_file(w / "node_modules/m/i.js", "hello module\n", t + 9);
    put_file(w / "node_modules/m/.env", "hello secret\n", t + 9);
    put_file(w / ".env", "hello secret\n", t + 30);
    put_file(w / ".env.local", "hello secret\n", t + 30);
    put_file(w / "Server.PEM", "hello key\n", t + 30);
    put_file(w / "app.log", "hello log\n", t + 30);
    put_file(w / "bin.dat", std::string("hello\0binary\n", 13), t + 30);
    put_file(w / "unicode.txt", "größe hello\n", t + 8);
    put_file(outside / "secret.txt", "hello outside\n", t + 60);
    std::filesystem::create_symlink(outside / "secret.txt", w / "link_out.txt");
    std::filesystem::create_directory_symlink(outside.path(), w / "dir_out");
  }

  GrepSearchParams params(std::string pattern, GrepMode mode = GrepMode::content, std::string root = "") {
    GrepSearchParams p;
    p.pattern = std::move(pattern);
    p.root = root.empty() ? w.path() : w / root;
    p.ignore_root = w.path();
    p.include_ignored = !root.empty();
    p.mode = mode;
    p.data_dir = data.path();
    p.reachable_roots = {w.path()};
    const std::string base = w.path();
    p.display_path = [base](const std::string& path) {
      return path.starts_with(base + "/") ? path.substr(base.size() + 1) : path;
    };
    return p;
  }

  json in_process(const GrepSearchParams& p) {
    auto pattern = GrepPattern::compile(p.pattern, p.case_insensitive);
    EXPECT_TRUE(pattern) << p.pattern;
    std::optional<GlobMatcher> include;
    if (p.include) include = *GlobMatcher::compile(*p.include);
    return search_in_process(fs::real(), p, include ? &*include : nullptr, *pattern).result;
  }

  json with_rg(const GrepSearchParams& p) {
    auto out = find_ripgrep(fs::real(), p);
    EXPECT_TRUE(out) << "rg was unavailable for " << p.pattern;
    return out ? out->result : json();
  }

  // Both back ends, compared; the agreed answer.
  json both(const GrepSearchParams& p) {
    json own = in_process(p);
    json rg = with_rg(p);
    EXPECT_EQ(rg, own) << "pattern " << p.pattern;
    return own;
  }

  test::QuietGitConfig git;
  test::ScopedEnv env;
  test::TempDir w;
  test::TempDir outside;
  test::TempDir data;
};

std::vector<std::string> listed_paths(const json& result) {
  std::vector<std::string> out;
  for (const auto& m : result["matches"]) out.push_back(m["path"]);
  return out;
}

TEST_F(Backends, ContentAgreesNewestFirstWithoutIgnoredOrDeniedFiles) {
  json r = both(params("hello"));
  EXPECT_EQ(listed_paths(r), (std::vector<std::string>{
                                 "unicode.txt", ".eslintrc", "notes.md", "notes.md", "notes.md", "notes.md",
                                 "notes.md", "notes.md", "notes.md", "notes.md", "notes.md", "notes.md", "notes.md",
                                 "notes.md", "a.ts", "src/b.ts", "src/x/c.ts", "crlf.txt", "same0.md", "same1.md"}));
  EXPECT_EQ(r["matches"][17], json({{"path", "crlf.txt"}, {"line", 1}, {"text", "hello crlf"}}));
  EXPECT_EQ(r["matches"][3], json({{"path", "notes.md"}, {"line", 3}, {"text", "hello 2"}}));
  EXPECT_EQ(r["files"], 9);
  EXPECT_EQ(r["truncated"], false);
  EXPECT_FALSE(r.contains("notice"));
}

TEST_F(Backends, ModesLimitsAndFiltersAgree) {
  auto with = [&](GrepSearchParams p, auto change) {
    change(p);
    return p;
  };
  both(params("hello", GrepMode::files_with_matches));
  both(params("hello", GrepMode::count));
  json limited = both(with(params("hello"), [](auto& p) { p.head_limit = 2; }));
  EXPECT_EQ(limited["count"], 2);
  EXPECT_EQ(limited["files"], 2);
  EXPECT_EQ(limited["truncated"], true);
  both(with(params("hello", GrepMode::count), [](auto& p) { p.head_limit = 3; }));
  both(with(params("hello", GrepMode::files_with_matches), [](auto& p) { p.head_limit = 8; }));
  json ts = both(with(params("hello"), [](auto& p) { p.include = "*.ts"; }));
  EXPECT_EQ(ts["files"], 3);
  both(with(params("hello"), [](auto& p) { p.include = "*.{ts,md}"; }));
  json ci = both(with(params("HELLO WORLD"), [](auto& p) { p.case_insensitive = true; }));
  EXPECT_EQ(ci["count"], 1);
  both(params(R"(\bgr\w+e\b)"));   // Unicode word characters
  both(params("^$", GrepMode::count));  // empty lines
  both(params("", GrepMode::count));    // the empty pattern matches every line
  json none = both(params("no such text"));
  EXPECT_EQ(none, json::parse(R"({"matches":[],"count":0,"files":0,"truncated":false})"));
}

TEST_F(Backends, ExplicitPathsAgree) {
  json modules = both(params("hello", GrepMode::files_with_matches, "node_modules"));
  EXPECT_EQ(modules["files"], json({"node_modules/m/i.js"}));  // never its .env
  json one = both(params("hello", GrepMode::content, "src/b.ts"));
  EXPECT_EQ(one["count"], 1);
  auto p = params("hello", GrepMode::content, "src/b.ts");
  p.include = "*.md";
  EXPECT_EQ(both(p)["count"], 0);
  EXPECT_EQ(both(params("hello", GrepMode::content, ".env.local"))["count"], 0);
  // Named explicitly, the ignore files no longer apply below the root.
  json sub = both(params("hello", GrepMode::files_with_matches, "src"));
  EXPECT_EQ(sub["files"], json({"src/b.ts", "src/x/c.ts"}));
}

TEST_F(Backends, UserWideIgnoreFileAgrees) {
  put_file(data / "ignore", "*.md\n");
  json r = both(params("hello", GrepMode::files_with_matches));
  for (const auto& f : r["files"]) EXPECT_FALSE(f.get<std::string>().ends_with(".md")) << f;
  // An include glob does not bring ignored files back, as rg's own --glob would.
  auto p = params("hello", GrepMode::files_with_matches);
  p.include = "*.md";
  EXPECT_EQ(both(p)["files"], json::array());
  p.include = "gi.txt";
  EXPECT_EQ(both(p)["files"], json::array());
}

TEST_F(Backends, ArgumentVectorAsRecorded) {
  test::TempDir tools;
  env.set("YORL_VODE_RG", test::write_recording_rg(tools));
  auto p = params("hel+o");
  p.head_limit = 5;
  p.case_insensitive = true;
  p.include = "*.ts";
  ASSERT_TRUE(find_ripgrep(fs::real(), p));
  std::vector<std::string> expected = {"--json", "--no-config", "--hidden", "--max-count", "6", "-i"};
  for (auto& a : build_ignore_rules(fs::real(), w.path(), false, data.path())) expected.push_back(a);
  for (const char* a : {"--glob", "*.ts", "-e", "hel+o", "--"}) expected.emplace_back(a);
  expected.push_back(w.path());
  std::string recorded = test::read_all(tools / "rg-args.txt");
  std::string want;
  for (auto& a : expected) want += a + "\n";
  EXPECT_EQ(recorded, want);
  EXPECT_NE(recorded.find("--ignore-file\n" + (w / ".yorl-workignore") + "\n"), std::string::npos);

  p = params("x", GrepMode::files_with_matches, "src");
  ASSERT_TRUE(find_ripgrep(fs::real(), p));
  recorded = test::read_all(tools / "rg-args.txt");
  EXPECT_TRUE(recorded.starts_with("--json\n--no-config\n--hidden\n--max-count\n1\n--no-ignore-parent\n")) << recorded;
  EXPECT_EQ(recorded.find("--ignore-file"), std::string::npos);
  ASSERT_TRUE(find_ripgrep(fs::real(), params("x", GrepMode::count)));
  EXPECT_EQ(test::read_all(tools / "rg-args.txt").find("--max-count"), std::string::npos);
}

TEST_F(Backends, LocatingRg) {
  EXPECT_TRUE(locate_ripgrep(fs::real()));
  env.set("YORL_VODE_DISABLE_RG", "");
  EXPECT_FALSE(locate_ripgrep(fs::real()));  // the empty value switches it off too
  env.unset("YORL_VODE_DISABLE_RG");
  env.set("YORL_VODE_RG", "/nonexistent/rg");
  EXPECT_FALSE(locate_ripgrep(fs::real()));  // not the PATH instead
  env.unset("YORL_VODE_RG");
  env.set("PATH", outside.path());
  EXPECT_FALSE(locate_ripgrep(fs::real()));
}

TEST_F(Backends, RgFailuresAreUnavailable) {
  // rg's own regex engine refuses look-around, which PCRE2 takes: exit code 2.
  EXPECT_FALSE(find_ripgrep(fs::real(), params("(?<=c)onst")));
  EXPECT_EQ(in_process(params("(?<=c)onst"))["count"], 1);
  test::TempDir tools;
  put_file(tools / "fails", "#!/bin/sh\necho '{\"type\":\"match\"}'\nexit 3\n");
  ::chmod((tools / "fails").c_str(), 0755);
  EXPECT_FALSE(search_with_ripgrep(fs::real(), tools / "fails", params("hello")));
  EXPECT_FALSE(search_with_ripgrep(fs::real(), tools / "missing", params("hello")));
}

// A fake rg whose output the test writes: which events count and how lines are cleaned.
TEST_F(Backends, EventsAreReadFilteredAndCleaned) {
  test::TempDir tools;
  auto event = [&](const std::string& path, const std::string& text, int line) {
    return json({{"type", "match"},
                 {"data", {{"path", {{"text", path}}}, {"lines", {{"text", text}}}, {"line_number", line}}}})
        .dump();
  };
  std::string out;
  out += R"({"type":"begin","data":{"path":{"text":"a.ts"}}})" "\n";
  out += event("a.ts", "one\r\n", 1) + "\n";
  out += event(w / "crlf.txt", "two\r\r\r\n", 2) + "\n";
  out += event(".env.local", "secret\n", 1) + "\n";  // relative, joined to the root, denied
  out += R"({"type":"match","data":{"path":{"bytes":"YS50cw=="},"lines":{"text":"bytes path"}}})" "\n";
  out += "not json\n\n";
  out += event("src/b.ts", std::string(20000, 'z'), 3) + "\n";
  out += event("gone.txt", "was here\n", 1) + "\n";  // the file no longer holds it
  const long t = 1'700'000'000;
  put_file(w / "a.ts", "one\r\n", t + 5);
  put_file(w / "crlf.txt", "x\ntwo\r\r\r\n", t + 2);
  put_file(w / "src/b.ts", "1\n2\n" + std::string(20000, 'z') + "\n", t + 4);
  put_file(w / "gone.txt", "now this\n", t + 9);
  put_file(tools / "out.jsonl", out);
  put_file(tools / "fake", "#!/bin/sh\ncat '" + (tools / "out.jsonl") + "'\nexit 0\n");
  ::chmod((tools / "fake").c_str(), 0755);
  auto answer = search_with_ripgrep(fs::real(), tools / "fake", params("x"));
  auto r = answer ? std::optional<json>(answer->result) : std::nullopt;
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)["matches"], json::parse(R"([{"path":"a.ts","line":1,"text":"one"},
    {"path":"src/b.ts","line":3,"text":")" + std::string(16384, 'z') + R"("},
    {"path":"crlf.txt","line":2,"text":"two"}])"));
  EXPECT_EQ((*r)["notice"], "1 matching line(s) longer than 16384 characters were cut");
}

// rg's output passes its cap long before the end (each "a" of a line is a submatch of its
// own), and rg's threads reach the files in no fixed order: the answer is still the newest
// files, as the in-process searcher gives it.
TEST_F(Backends, OutputPastTheCapStillGivesTheNewestFiles) {
  const long t = 1'700'000'000;
  std::string spaced;
  for (int i = 0; i < 100; ++i) {
    for (int k = 0; k < 100; ++k) spaced += "a ";
    spaced.back() = '\n';
  }
  for (int f = 0; f < 200; ++f)
    put_file(w / ("big/d" + std::to_string(f % 10) + "/f" + std::to_string(f) + ".txt"), spaced,
             t + 1000 + (f * 37) % 200);  // f27 is the newest, then f54, f81, f108
  // Less output, more of it kept: rg's whole output is read, files too old to be listed
  // dropped as it goes.
  std::string long_lines;
  for (int i = 0; i < 100; ++i) long_lines += "a" + std::string(4000, 'b') + "\n";
  for (int f = 0; f < 40; ++f)
    put_file(w / ("mid/f" + std::to_string(f)), long_lines, t + 2000 + (f * 7) % 40);  // f17, f34, f11
  struct Case {
    std::string root;
    GrepMode mode;
    std::size_t limit;
    std::optional<std::string> include;
    std::vector<std::string> first;  // the files listed first
  };
  const std::vector<Case> cases = {
      {"big", GrepMode::count, 3, {}, {"big/d7/f27.txt", "big/d4/f54.txt", "big/d1/f81.txt"}},
      {"big", GrepMode::content, 200, {}, {"big/d7/f27.txt", "big/d4/f54.txt"}},
      {"big", GrepMode::count, 200, {}, {"big/d7/f27.txt", "big/d4/f54.txt", "big/d1/f81.txt", "big/d8/f108.txt"}},
      {"big", GrepMode::count, 2, "f1*.txt", {"big/d8/f108.txt", "big/d5/f135.txt"}},
      {"big", GrepMode::content, 200, "f[2-9]*.txt", {"big/d7/f27.txt", "big/d4/f54.txt"}},
      {"mid", GrepMode::count, 3, {}, {"mid/f17", "mid/f34", "mid/f11"}},
      {"mid", GrepMode::content, 200, {}, {"mid/f17"}},  // the budget stops it inside the newest
  };
  for (const Case& c : cases) {
    auto p = params("a", c.mode, c.root);
    p.head_limit = c.limit;
    p.include = c.include;
    json r = both(p);
    std::vector<std::string> got;
    if (c.mode == GrepMode::count) {
      for (const auto& e : r["counts"]) got.push_back(e["path"]);
      for (const auto& e : r["counts"]) EXPECT_EQ(e["count"], 100);
    } else {
      got = listed_paths(r);
      got.erase(std::unique(got.begin(), got.end()), got.end());
    }
    got.resize(std::min(got.size(), c.first.size()));
    EXPECT_EQ(got, c.first) << c.limit;
    EXPECT_EQ(r["truncated"], true);
    EXPECT_EQ(r["notice"],
              "results are truncated (ordered by modification time, newest first); narrow path/include or raise "
              "headLimit");
  }
}

// Past the walk's cap the in-process searcher has not read every file, and says which cap cut
// it; rg, which has no such cap, finds the file the walk never reached.
TEST_F(Backends, WalkCapIsNamedInTheNotice) {
  const long t = 1'700'000'000;
  for (std::size_t f = 0; f <= kGrepWalkCap; ++f)
    put_file(w / ("wide/d" + std::to_string(f / 1000) + "/f" + std::to_string(f)), "x\n", t);
  auto p = params("x", GrepMode::files_with_matches, "wide");
  p.head_limit = 4000;
  json own = in_process(p);
  EXPECT_EQ(own["files"].size(), 4000u);
  EXPECT_EQ(own["notice"],
            "results are truncated (ordered by modification time, newest first); narrow path/include or raise "
            "headLimit");
  p.pattern = "no such line";
  own = in_process(p);
  EXPECT_EQ(own["truncated"], true);
  EXPECT_EQ(own["notice"],
            "results are truncated (ordered by modification time, newest first); the walk's file cap was reached: "
            "only the first 20000 files the walk found were searched; narrow path/include");
  EXPECT_EQ(with_rg(p)["truncated"], false);
}

// Enough matching files in enough folders that the early searches fill the result while the
// walk still lists: files met before and after that are ordered alike, newest first.
TEST_F(Backends, LimitedResultsAreTheNewestFilesWhereverTheWalkMetThem) {
  const long t = 1'700'000'000;
  for (int d = 0; d < 40; ++d)
    for (int f = 0; f < 10; ++f)
      put_file(w / ("many/d" + std::to_string(d) + "/f" + std::to_string(f) + ".txt"), "needle\nneedle\n",
               t + ((d * 10 + f) * 7919) % 400);  // every time once, in no walk order
  put_file(w / "many/d3/newest.txt", "needle\n", t + 1000);
  for (std::size_t limit : {1u, 7u, 60u, 900u}) {
    for (GrepMode mode : {GrepMode::content, GrepMode::files_with_matches, GrepMode::count}) {
      auto p = params("needle", mode, "many");
      p.head_limit = limit;
      json r = both(p);
      const json& first = mode == GrepMode::content ? r["matches"][0]["path"]
                          : mode == GrepMode::count ? r["counts"][0]["path"]
                                                    : r["files"][0];
      EXPECT_EQ(first, "many/d3/newest.txt") << limit;
    }
  }
}

// Files of one time are ordered by their paths part by part, not byte by byte, which would put
// "a-b" and "a.b" before "a/"; and so in every window of files the rg back end reads again.
TEST_F(Backends, EqualTimesAreOrderedPartByPart) {
  const long t = 1'700'000'000;
  for (const char* name : {"tie/ab/x.txt", "tie/a0", "tie/a.b", "tie/a-b/x.txt", "tie/a/x.txt", "tie/a/b/c.txt"})
    put_file(w / name, "needle\n", t);
  EXPECT_EQ(both(params("needle", GrepMode::files_with_matches, "tie"))["files"],
            json({"tie/a/b/c.txt", "tie/a/x.txt", "tie/a-b/x.txt", "tie/a.b", "tie/a0", "tie/ab/x.txt"}));
  for (int f = 0; f < 300; ++f)
    put_file(w / ("tie/d" + std::to_string(f % 7) + "/f" + std::to_string(f)), "needle\nneedle\n", t);
  for (std::size_t limit : {1u, 5u, 250u, 4000u}) {
    for (GrepMode mode : {GrepMode::content, GrepMode::files_with_matches, GrepMode::count}) {
      auto p = params("needle", mode, "tie");
      p.head_limit = limit;
      both(p);
    }
  }
}

TEST_F(Backends, InProcessFollowsOnlyLinksThatStayInside) {
  put_file(w / "inner/real.txt", "hello inner\n");
  std::filesystem::create_symlink(w / "inner/real.txt", w / "inner_link.txt");
  std::filesystem::create_symlink(w / ".env", w / "env_link.txt");
  json r = in_process(params("hello", GrepMode::files_with_matches));
  std::vector<std::string> files = r["files"];
  EXPECT_NE(std::find(files.begin(), files.end(), "inner_link.txt"), files.end());
  EXPECT_EQ(std::find(files.begin(), files.end(), "link_out.txt"), files.end());
  EXPECT_EQ(std::find(files.begin(), files.end(), "env_link.txt"), files.end());
}

// Both back ends leave out a file with other names, one of which may be denied: rg's hits
// in it, the walk's listing and a search naming it alone.
TEST_F(Backends, FilesWithOtherNamesAreNeverSearched) {
  ASSERT_EQ(::link((w / ".env").c_str(), (w / "notes2.txt").c_str()), 0);
  ASSERT_EQ(::link((w / "Server.PEM").c_str(), (w / "src/keyring.md").c_str()), 0);
  std::filesystem::create_symlink(w / "notes2.txt", w / "to_notes.txt");
  for (GrepMode mode : {GrepMode::content, GrepMode::files_with_matches, GrepMode::count}) {
    json r = both(params("hello (secret|key)", mode));
    EXPECT_EQ(r["count"], 0) << r.dump();
  }
  // Folders have several links and are searched as ever.
  EXPECT_EQ(both(params("hello", GrepMode::files_with_matches, "src"))["files"], json({"src/b.ts", "src/x/c.ts"}));
  EXPECT_EQ(both(params("hello", GrepMode::content, "notes2.txt"))["count"], 0);
  EXPECT_EQ(in_process(params("hello", GrepMode::content, "to_notes.txt"))["count"], 0);
}

// A line on which the backtracking matcher gives up is decided by the automaton where it can;
// where neither can tell, the line may match, so the result is cut and says why.
TEST_F(Backends, RegexLimitsAreReportedNeverAsNoMatch) {
  const std::string as(20, 'a');
  put_file(w / "limits/hit.txt", "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbb" + as + "\n");
  json found = in_process(params("(.*a){20}", GrepMode::files_with_matches, "limits"));
  EXPECT_EQ(found["files"], json({"limits/hit.txt"}));
  EXPECT_EQ(found["truncated"], false);
  EXPECT_FALSE(found.contains("notice"));

  // A back reference the automaton cannot follow: rg refuses the pattern, so this is the
  // answer Grep gives.
  put_file(w / "limits/hit.txt", as + "bb" + std::string(30, 'c') + "\n" + as + "b" + std::string(30, 'c') + "\nbb\n");
  for (GrepMode mode : {GrepMode::content, GrepMode::files_with_matches, GrepMode::count}) {
    json cut = in_process(params("(.*a){20}(b)\\2", mode, "limits"));
    EXPECT_EQ(cut["truncated"], true) << cut.dump();
    EXPECT_EQ(cut["notice"],
              "results are truncated (ordered by modification time, newest first); narrow path/include or raise "
              "headLimit; the pattern was too costly to test on 2 line(s), which may match but are not listed; "
              "simplify the pattern");
  }
  json plain = in_process(params("^(b)\\1$", GrepMode::content, "limits"));
  EXPECT_EQ(plain["count"], 1);
  EXPECT_EQ(plain["truncated"], false);
}

// Every byte value, spread over the probe so that whole blocks and the tail both see it, is
// judged as the plain rule says: a NUL, or control bytes (0-8, 14-31) over 30 %.
TEST(SearchFile, BinaryProbeCountsEveryControlByte) {
  for (int b = 0; b < 256; ++b) {
    for (std::size_t length : {100u, 37u, 4096u}) {
      for (std::size_t count : {length * 3 / 10, length * 3 / 10 + 1}) {
        std::string probe(length, 'a');
        for (std::size_t k = 0; k < count; ++k) probe[(k * 7919) % length] = static_cast<char>(b);
        std::size_t control = 0;
        for (unsigned char c : probe) control += c < 32 && (c < 9 || c > 13);
        const bool expected = b == 0 || control * 10 > length * 3;
        EXPECT_EQ(grep_looks_binary(probe), expected) << "byte " << b << " count " << count << " of " << length;
      }
    }
  }
}

TEST(SearchFile, LinesBinaryAndLongLines) {
  test::TempDir d;
  auto pattern = *GrepPattern::compile("hello", false);
  auto search = [&](const std::string& data, bool first_only = false) {
    put_file(d / "f", data);
    return search_file(fs::real(), fs::Beneath{d.path(), "f"}, pattern, first_only);
  };
  EXPECT_TRUE(search(std::string("hello\0", 6)).empty());
  std::string late_nul = "hello\n" + std::string(5000, 'a') + std::string(1, '\0') + "\nhello\n";
  EXPECT_EQ(search(late_nul).size(), 2u);  // a NUL after the first 4096 bytes: still text
  std::string controls(40, '\x01');
  EXPECT_TRUE(search("hello\n" + controls + std::string(50, 'a')).empty());  // 40*10 > 96*3
  EXPECT_EQ(search("hello\n" + std::string(20, '\x01') + std::string(60, 'a')).size(), 1u);

  auto crlf = search("x\r\nhello\r\n\r\nhello");
  ASSERT_EQ(crlf.size(), 2u);
  EXPECT_EQ(crlf[0].line, 2u);
  EXPECT_EQ(crlf[0].text, "hello");
  EXPECT_EQ(crlf[1].line, 4u);
  EXPECT_EQ(search("hello\nhello\n", true).size(), 1u);

  auto early = search(std::string(100, 'a') + "hello" + std::string(19895, 'b') + "\nhello\n");
  ASSERT_EQ(early.size(), 2u);
  EXPECT_TRUE(early[0].cut);
  EXPECT_EQ(early[0].text.size(), 16384u);
  EXPECT_EQ(early[1].line, 2u);
  // Found by rg, but beyond the characters kept here.
  EXPECT_TRUE(search(std::string(17000, 'a') + "hello\n").empty());
  // A line past 65536 bytes keeps its start, and the next line is numbered right.
  auto huge = search("hello" + std::string(200000, 'c') + "\nx\nhello");
  ASSERT_EQ(huge.size(), 2u);
  EXPECT_TRUE(huge[0].cut);
  EXPECT_EQ(huge[1].line, 3u);
  // Ill-formed UTF-8 is searched as U+FFFD.
  auto bad = search("\xFFhello\n");
  ASSERT_EQ(bad.size(), 1u);
  EXPECT_EQ(bad[0].text, "\xEF\xBF\xBDhello");
}

}  // namespace
}  // namespace host::tools

namespace host::tools {
namespace {

// The one-scan pass over many lines must find exactly the lines the per-line test finds.
TEST(SearchFile, ScanningAgreesWithLineByLine) {
  const std::string text =
      "alpha beta\r\n\r\nbeta\rgamma\n  indented word\nword at end\nfoo\tbar\nxyz\r\r\nGroße straße\n\nlast word";
  const char* patterns[] = {"^beta",  "beta$",  "^$",     "\\bword\\b", "a\\sb",  "(?i)GROSSE|straße",
                            "r\\r$",  "z\\r$",  "\\s$",   "^\\s+\\w+",  "",       "(?<=foo)\\t",
                            "\\Aword", "end\\z", "(?-m)^w", "x.z",       "(?s)o.b", "d$|^l"};
  test::TempDir d;
  put_file(d / "f", text);
  for (const char* p : patterns) {
    auto pattern = GrepPattern::compile(p, false);
    ASSERT_TRUE(pattern) << p;
    // The reference: each line alone, as the searcher keeps it.
    std::vector<std::uint64_t> expected;
    std::size_t start = 0;
    for (std::uint64_t number = 1; start <= text.size(); ++number) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string_view line(text.data() + start, end - start);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (pattern->line().search(line) == SearchOutcome::match) expected.push_back(number);
      start = end + 1;
    }
    std::vector<std::uint64_t> got;
    for (const auto& l : search_file(fs::real(), fs::Beneath{d.path(), "f"}, *pattern, false)) got.push_back(l.line);
    EXPECT_EQ(got, expected) << "pattern " << p;
  }
  EXPECT_TRUE(is_line_local("(?i)x(?:y)(?<n>z)(?P<m>w)"));
  for (const char* p : {"(?=x)", "(?<!x)", "\\Ax", "x\\z", "(*CR)x", "(?-m)^x", "(?^)x", "(?#c)x"}) {
    EXPECT_FALSE(is_line_local(p)) << p;
  }
}

}  // namespace
}  // namespace host::tools
