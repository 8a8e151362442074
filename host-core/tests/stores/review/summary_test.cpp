/*
 * Tests how a file change is turned into line counts, diff hunks and JSON. Small helpers write the
 * two sides to a temporary folder and generate numbered lines, so expected hunk positions can be
 * worked out by hand. Content that cannot be shown as a text diff gives a flag with no counts or
 * hunks, and the tests separate binary content from sides that are too large or unreadable.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "stores/review/summary.hpp"
#include "support/temp_dir.hpp"

namespace host::review {
namespace {

using test::TempDir;
using test::write_all;

// Summarises the change from `before` to `after`; nullopt stands for "no file".
ChangeSummary summarize(const std::optional<std::string>& before, const std::optional<std::string>& after) {
  TempDir dir;
  if (before) write_all(dir / "before", *before);
  if (after) write_all(dir / "target", *after);
  // The first two arguments tell whether the file existed and whether a copy of it was kept. They
  // agree here; the case where they differ is tested separately below.
  return summarize_change(before.has_value(), before.has_value(), dir / "before", after.has_value(), dir / "target");
}

// Lines count from 1, so the default 0 replaces nothing. For example, numbered(3, 2) gives line1,
// changed2, line3, each ending in a newline.
std::string numbered(int n, int replaced_a = 0, int replaced_b = 0) {
  std::string out;
  for (int i = 1; i <= n; ++i) {
    out += (i == replaced_a || i == replaced_b) ? "changed" + std::to_string(i) : "line" + std::to_string(i);
    out += "\n";
  }
  return out;
}

std::vector<std::string> headers(const ChangeSummary& s) {
  std::vector<std::string> out;
  for (const auto& h : s.hunks) out.push_back(h.header);
  return out;
}

TEST(Summary, CountsAndHunkHeaders) {
  struct Case {
    const char* name;
    std::optional<std::string> before, after;
    std::uint64_t additions, deletions;
    std::vector<std::string> headers;
  } cases[] = {
      {"new file", std::nullopt, "a\nb\nc\n", 3, 0, {"@@ -1,0 +1,3 @@"}},
      {"deleted file", "x\ny", std::nullopt, 0, 2, {"@@ -1,2 +1,0 @@"}},
      {"one line of ten", numbered(10), numbered(10, 5), 1, 1, {"@@ -2,7 +2,7 @@"}},
      {"touching ranges merge", numbered(20), numbered(20, 2, 9), 2, 2, {"@@ -1,12 +1,12 @@"}},
      {"apart ranges split", numbered(20), numbered(20, 2, 10), 2, 2, {"@@ -1,5 +1,5 @@", "@@ -7,7 +7,7 @@"}},
      {"crlf equals lf", "a\r\nb", "a\nb", 0, 0, {}},
      {"unchanged", "same\n", "same\n", 0, 0, {}},
      {"both empty", "", "", 0, 0, {}},
      {"append at end", "a\nb\n", "a\nb\nc\n", 1, 0, {"@@ -1,2 +1,3 @@"}},
      {"lone cr stays in the line", "a\r", "a", 1, 1, {"@@ -1,1 +1,1 @@"}},
      {"whitespace is significant", "a \n", "a\n", 1, 1, {"@@ -1,1 +1,1 @@"}},
  };
  for (const auto& c : cases) {
    auto s = summarize(c.before, c.after);
    EXPECT_FALSE(s.binary || s.truncated) << c.name;
    EXPECT_EQ(s.additions, c.additions) << c.name;
    EXPECT_EQ(s.deletions, c.deletions) << c.name;
    EXPECT_EQ(headers(s), c.headers) << c.name;
  }
}

TEST(Summary, HunkLinesCarryContextThenDelThenAdd) {
  auto s = summarize(numbered(10), numbered(10, 5));
  // Seven old lines become eight entries, because the replaced line appears twice: first as
  // deleted, then as added.
  ASSERT_EQ(s.hunks.size(), 1u);
  std::vector<std::pair<DiffKind, std::string>> got;
  for (const auto& l : s.hunks[0].lines) got.emplace_back(l.kind, l.text);
  std::vector<std::pair<DiffKind, std::string>> want = {
      {DiffKind::context, "line2"}, {DiffKind::context, "line3"}, {DiffKind::context, "line4"},
      {DiffKind::del, "line5"},     {DiffKind::add, "changed5"},  {DiffKind::context, "line6"},
      {DiffKind::context, "line7"}, {DiffKind::context, "line8"},
  };
  EXPECT_EQ(got, want);
}

TEST(Summary, LineDiffTakesDeletionFirstOnATie) {
  // Either letter could be the one kept, at the same cost of one deletion and one addition.
  // Deleting a first keeps b; adding b first would keep a. Fixing the choice makes the output
  // predictable.
  std::vector<std::string_view> e = {"a", "b"}, n = {"b", "a"};
  auto steps = count_line_changes(e, n);
  ASSERT_TRUE(steps);
  std::vector<DiffOp> want = {{DiffKind::del, "a"}, {DiffKind::context, "b"}, {DiffKind::add, "a"}};
  EXPECT_EQ(*steps, want);
}

// Size limits apply to either side, and a side of exactly kMaxSummaryBytes still passes. Line
// counts matter too: 1000 against 1000 has a product of 1,000,000 and is accepted, while 4001
// against 1 is refused, so the product alone does not decide. In the ill-formed row, the lead byte
// C3 needs a continuation byte and gets a parenthesis.
TEST(Summary, BinaryAndTruncatedRules) {
  // Explicit lengths are needed because the text contains zero bytes, at which a plain literal
  // would be cut off.
  std::string utf16 = std::string("\xFF\xFE", 2) + std::string("h\0i\0", 4);
  struct Case {
    const char* name;
    std::optional<std::string> before, after;
    bool binary, truncated;
  } cases[] = {
      {"zero byte", "text\n", std::string("a\0b", 3), true, false},
      {"utf-16", std::nullopt, utf16, true, false},
      {"ill-formed utf-8", "ok\n", "caf\xC3(\n", true, false},
      {"largest side is read", std::nullopt, std::string(kMaxSummaryBytes, 'x'), false, false},
      {"one byte over", std::nullopt, std::string(kMaxSummaryBytes + 1, 'x'), false, true},
      {"earlier side over", std::string(kMaxSummaryBytes + 1, 'x'), "x", false, true},
      {"4000 against 4000 lines", numbered(4000), numbered(4000, 7), false, true},
      {"1000 against 1000 lines", numbered(1000), numbered(1000, 7), false, false},
      {"4001 lines against 1", numbered(4001), "one\n", false, true},
  };
  for (const auto& c : cases) {
    auto s = summarize(c.before, c.after);
    EXPECT_EQ(s.binary, c.binary) << c.name;
    EXPECT_EQ(s.truncated, c.truncated) << c.name;
    if (s.binary || s.truncated) {
      EXPECT_EQ(s.additions + s.deletions, 0u) << c.name;
      EXPECT_TRUE(s.hunks.empty()) << c.name;
    }
  }
}

// A side that cannot be read is reported through the truncated flag and not as an error, so
// callers have one case to handle.
TEST(Summary, UnreadableSidesAreTruncated) {
  TempDir dir;
  write_all(dir / "target", "new\n");
  // The file existed but no copy was kept.
  EXPECT_TRUE(summarize_change(true, false, dir / "before", true, dir / "target").truncated);
  // The target is now a folder, or a FIFO that would never end a read.
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0755), 0);
  EXPECT_TRUE(summarize_change(false, false, "", true, dir / "folder").truncated);
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0644), 0);
  EXPECT_TRUE(summarize_change(false, false, "", true, dir / "fifo").truncated);
}

TEST(Summary, SerializesMembersAndLeavesOutFalseFlagsAndAbsentHashes) {
  SnapshotSummary s;
  s.snapshot_id = "snap";
  s.message_id = "call-1";
  s.path = "src/a.txt";
  s.operation = SnapshotOperation::edit;
  s.status = ChangeKind::modified;
  s.additions = 1;
  s.hunks = {{"@@ -1,0 +1,1 @@", {{DiffKind::add, "x"}}}};
  s.reversible = true;
  s.after_hash = "ab";
  auto j = serialize_snapshot_summary(s);
  // Comparing the whole object also catches unexpected keys, such as a false binary flag or an
  // empty beforeHash. The active state and zero deletions come from defaults, as the test does not
  // set them.
  EXPECT_EQ(j, nlohmann::json::parse(R"({"version":1,"snapshotId":"snap","messageId":"call-1","path":"src/a.txt",
    "operation":"edit","status":"modified","state":"active","additions":1,"deletions":0,
    "hunks":[{"header":"@@ -1,0 +1,1 @@","lines":[{"type":"add","text":"x"}]}],
    "reversible":true,"afterHash":"ab"})"));
  s.truncated = true;
  s.before_hash = "cd";
  j = serialize_snapshot_summary(s);
  EXPECT_EQ(j["truncated"], true);
  EXPECT_EQ(j["beforeHash"], "cd");
  EXPECT_FALSE(j.contains("binary"));
}

}  // namespace
}  // namespace host::review
