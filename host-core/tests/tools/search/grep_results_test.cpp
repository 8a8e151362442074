/*
 * Checks how grep arguments are read and how matches are gathered into a JSON answer, without
 * running a search. The argument tests hand small JSON objects to the parsers and look at
 * defaults, caps and refusals. The assembly tests build lines by hand, give them file by file to a
 * GrepAssembly, then read result() or answer(). Files appear in the order they were added, so the
 * tests add the newest first. A stop lasts for the rest of an assembly's life, which is why each
 * scenario builds a fresh one.
 */
#include <gtest/gtest.h>

#include "tools/search/args.hpp"
#include "tools/search/grep_results.hpp"

namespace host::tools {
namespace {

using nlohmann::json;

// A missing or non-string mode falls back to content, while an unknown string is refused. Matching
// is exact: "Content" and " count" fail because neither case nor blanks are normalised.
TEST(GrepArgs, OutputModeSpellings) {
  struct Case {
    json args;
    std::optional<GrepMode> mode;  // none: refused
  } cases[] = {
      {json::object(), GrepMode::content},
      {{{"outputMode", 3}}, GrepMode::content},
      {{{"outputMode", "content"}}, GrepMode::content},
      {{{"outputMode", "filesWithMatches"}}, GrepMode::files_with_matches},
      {{{"outputMode", "files_with_matches"}}, GrepMode::files_with_matches},
      {{{"outputMode", "files-with-matches"}}, GrepMode::files_with_matches},
      {{{"outputMode", "count"}}, GrepMode::count},
      {{{"outputMode", "Content"}}, std::nullopt},
      {{{"outputMode", " count"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto mode = parse_output_mode(c.args);
    // Must be an ASSERT: the dereference below is valid only when both sides hold a value.
    ASSERT_EQ(mode.has_value(), c.mode.has_value()) << c.args.dump();
    if (c.mode) {
      EXPECT_EQ(*mode, *c.mode) << c.args.dump();
    }
  }
  auto refused = parse_output_mode({{"outputMode", "Content"}});
  EXPECT_EQ(refused.error().code, "INVALID_ARGUMENT");
  // The message lists one spelling per mode, though the snake and kebab forms are accepted too.
  EXPECT_EQ(refused.error().message, "unknown outputMode: Content (content | filesWithMatches | count)");
}

// Zero, negative, fractional, string and null values give the default, not an error. A valid
// number above the cap is clamped, so 10000 becomes 4000, and the cap itself passes unchanged.
TEST(GrepArgs, LimitsFallBackAndCap) {
  struct Case {
    json value;
    std::size_t expected;
  } cases[] = {{0, 200}, {-5, 200}, {2.5, 200}, {"10", 200}, {json(), 200}, {7, 7}, {10000, 4000}, {4000, 4000}};
  for (const auto& c : cases) {
    EXPECT_EQ(read_limit({{"headLimit", c.value}}, "headLimit", 200, 4000), c.expected) << c.value.dump();
  }
  EXPECT_EQ(read_limit(json::object(), "limit", 100, 1000), 100u);
  EXPECT_EQ(read_limit({{"limit", 5000}}, "limit", 100, 1000), 1000u);
}

TEST(GrepArgs, BadGlobQuotesThePattern) {
  auto bad = compile_glob_filter("a[");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, "INVALID_ARGUMENT");
  // Only the prefix is compared, leaving the parser's own reason after it free to vary.
  EXPECT_TRUE(bad.error().message.starts_with("error parsing glob 'a[': ")) << bad.error().message;
  EXPECT_TRUE(compile_glob_filter(""));
}

std::vector<GrepLine> lines(std::initializer_list<std::uint64_t> numbers) {
  std::vector<GrepLine> out;
  for (auto n : numbers) out.push_back(make_grep_line(n, "line " + std::to_string(n)));
  return out;
}

TEST(GrepAssembly, ContentStopsAtHeadLimitInsideTheNewestFile) {
  GrepAssembly a(GrepMode::content, 2, false, false);
  a.add_file("new.txt", lines({1, 2, 3}));
  EXPECT_TRUE(a.stopped());
  // Added after the stop, so it must change nothing: count stays 2 and old.txt never shows.
  a.add_file("old.txt", lines({1}));
  json r = a.result();
  EXPECT_EQ(r["count"], 2);
  EXPECT_EQ(r["files"], 0);  // the file the stop happened in is not counted
  EXPECT_EQ(r["truncated"], true);
  EXPECT_EQ(r["matches"][1], json({{"path", "new.txt"}, {"line", 2}, {"text", "line 2"}}));
  EXPECT_EQ(r["notice"],
            "results are truncated (ordered by modification time, newest first); narrow path/include or raise "
            "headLimit");
}

// The files an answer names, for their tags, are exactly those the result shows, each with the
// lines shown: a file cut by the stop keeps the lines taken, one the stop left out is absent.
TEST(GrepAssembly, AnsweredFilesAreThoseTheResultShows) {
  struct Case {
    GrepMode mode;
    std::size_t limit;
    std::vector<std::pair<std::string, std::vector<std::uint64_t>>> added;
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> answered;
  } cases[] = {
      {GrepMode::content, 3, {{"a", {1, 2}}, {"b", {5, 6}}, {"c", {1}}}, {{"a", {1, 2}}, {"b", {5}}}},
      {GrepMode::content, 2, {{"a", {1, 2}}, {"b", {5}}}, {{"a", {1, 2}}}},
      {GrepMode::count, 2, {{"a", {1, 2}}, {"b", {5}}, {"c", {1}}}, {{"a", {}}, {"b", {}}}},
      {GrepMode::files_with_matches, 5, {{"a", {3}}, {"b", {}}, {"c", {1}}}, {{"a", {}}, {"c", {}}}},
  };
  for (const auto& c : cases) {
    GrepAssembly a(c.mode, c.limit, false, false);
    for (const auto& [name, numbers] : c.added) {
      std::vector<GrepLine> shown;
      for (auto n : numbers) shown.push_back(make_grep_line(n, "x"));
      a.add_file(name, shown, "/w/" + name);
    }
    const GrepAnswer answer = a.answer();
    // answer() was called first, so this also requires that it leave the state result() reads
    // intact.
    EXPECT_EQ(answer.result, a.result());
    std::vector<std::pair<std::string, std::vector<std::uint32_t>>> got;
    for (const AnsweredFile& f : answer.files) {
      // The third argument of add_file comes back as path, the first as shown.
      EXPECT_EQ(f.path, "/w/" + f.shown);
      got.emplace_back(f.shown, f.lines);
    }
    EXPECT_EQ(got, c.answered) << answer.result.dump();
  }
}

// Reaching the limit exactly reports truncation even if no further file is offered. In count mode
// "count" sums matching lines, 3 + 1 = 4, not files.
TEST(GrepAssembly, ExactHeadLimitOfFilesIsTruncatedInFileModes) {
  GrepAssembly files(GrepMode::files_with_matches, 2, false, true);
  files.add_file("a", lines({4}));
  files.add_file("b", lines({1}));
  EXPECT_EQ(files.result(), json::parse(R"({"files":["a","b"],"count":2,"truncated":true,
    "notice":"results are truncated (ordered by modification time, newest first); narrow path/include or raise headLimit"})"));

  GrepAssembly counts(GrepMode::count, 5, false, true);
  counts.add_file("a", lines({1, 2, 3}));
  counts.add_file("b", lines({9}));
  // Whole objects are compared, so this also proves that an untruncated result carries no notice.
  EXPECT_EQ(counts.result(), json::parse(R"({"counts":[{"path":"a","count":3},{"path":"b","count":1}],
    "count":4,"truncated":false})"));
}

TEST(GrepAssembly, BudgetStopsBeforeTheLineThatOverflows) {
  GrepAssembly a(GrepMode::content, 4000, false, false);
  std::vector<GrepLine> big;
  // 9 lines of 16384 characters plus overhead stay under 131072 bytes; the 8th already does not.
  for (std::uint64_t i = 1; i <= 9; ++i) big.push_back(make_grep_line(i, std::string(16384, 'x')));
  // Seven lines cost 115031 bytes and an eighth would make 131464, over 131072. That line is left
  // out whole, and the head limit of 4000 plays no part.
  a.add_file("f", big);
  json r = a.result();
  EXPECT_EQ(r["count"], 7);  // 7 * (16384 + 1 + 48) <= 131072 < 8 * ...
  EXPECT_EQ(r["truncated"], true);
}

TEST(GrepAssembly, CutLinesAreReportedInTheNotice) {
  GrepLine cut = make_grep_line(1, std::string(20000, 'y'));
  EXPECT_TRUE(cut.cut);
  EXPECT_EQ(cut.text.size(), 16384u);
  GrepLine exact = make_grep_line(1, std::string(16384, 'y'));
  EXPECT_FALSE(exact.cut);
  // A multi-byte character right after the limit is not split.
  GrepLine wide = make_grep_line(1, std::string(16384, 'y') + "\xC3\xA9");
  // The two-byte character starts just past the limit, so it is dropped whole and the 16384
  // single-byte characters remain.
  EXPECT_EQ(wide.text.size(), 16384u);

  GrepAssembly content(GrepMode::content, 200, false, false);
  content.add_file("f", std::vector<GrepLine>{cut});
  EXPECT_EQ(content.result()["notice"], "1 matching line(s) longer than 16384 characters were cut");

  // Only the in-process searcher counts cut lines outside content mode.
  GrepAssembly rg_files(GrepMode::files_with_matches, 200, true, false);
  // The third constructor argument alone marks the result truncated here, as one file is far below
  // the limit of 200. With the fourth false, the cut line goes unmentioned.
  rg_files.add_file("f", std::vector<GrepLine>{cut});
  EXPECT_EQ(rg_files.result()["notice"],
            "results are truncated (ordered by modification time, newest first); narrow path/include or raise "
            "headLimit");
  GrepAssembly own_files(GrepMode::files_with_matches, 200, true, true);
  own_files.add_file("f", std::vector<GrepLine>{cut});
  // When both notices apply they are joined by "; ", truncation first.
  EXPECT_EQ(own_files.result()["notice"],
            "results are truncated (ordered by modification time, newest first); narrow path/include or raise "
            "headLimit; 1 matching line(s) longer than 16384 characters were cut");
}

// A walk cut at its file cap is told apart from a full result: raising headLimit cannot
// bring back files the walk never reached, so only a result that headLimit or the budget
// stopped asks for it.
TEST(GrepAssembly, WalkCapNoticeNamesTheCapUnlessALimitStoppedFirst) {
  const std::string by_limit =
      "results are truncated (ordered by modification time, newest first); narrow path/include or raise headLimit";
  const std::string by_walk =
      "results are truncated (ordered by modification time, newest first); the walk's file cap was reached: only "
      "the first 20000 files the walk found were searched; narrow path/include";
  const std::vector<GrepLine> two = {{1, "a", false}, {2, "b", false}};
  struct Case {
    GrepMode mode;
    std::size_t limit;
    std::string notice;
  };
  // Limit 1 stops content mode after the first of the two lines, and the other modes after the
  // single file. Limit 200 is never reached, leaving the walk cap as the only cause.
  for (const Case& c : std::vector<Case>{{GrepMode::content, 200, by_walk},
                                         {GrepMode::content, 1, by_limit},
                                         {GrepMode::count, 200, by_walk},
                                         {GrepMode::count, 1, by_limit},
                                         {GrepMode::files_with_matches, 1, by_limit}}) {
    GrepAssembly a(c.mode, c.limit, false, true);
    a.add_file("f", two);
    // Reported after the files, so an earlier limit stop must keep its own notice.
    a.walk_capped(20000);
    const auto r = a.result();
    EXPECT_EQ(r["truncated"], true);
    EXPECT_EQ(r["notice"], c.notice) << c.limit;
  }
  // The cap is reported even when nothing matched, since the unsearched files might have held
  // matches.
  GrepAssembly none(GrepMode::content, 200, false, true);
  none.walk_capped(20000);
  EXPECT_EQ(none.result()["notice"], by_walk);
}

}  // namespace
}  // namespace host::tools
