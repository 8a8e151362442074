/*
 * Pins what the view state remembers for a session: which versions of a file were shown, which of
 * their lines were seen, and the named registers. The fixture records views under one session and
 * asks for them back by tag or by text. The limit tests record past a bound and check which entry
 * fell out, so the order of their calls is part of the test. The last test covers the line set on
 * its own.
 */
#include <gtest/gtest.h>

#include <string>

#include "tools/hashline/tag.hpp"
#include "tools/hashline/view_state.hpp"

namespace host::tools::hashline {
namespace {

using Lines = std::vector<std::uint32_t>;

// Appending instead of "literal" + to_string keeps g++ 12's -Wrestrict false alarm away.
std::string numbered(const char* prefix, int n, const char* suffix = "") {
  std::string s(prefix);
  s += std::to_string(n);
  s += suffix;
  return s;
}

// Supplies the session and the computed tag, so tests name just a path and a text. Each test gets
// a new fixture and so starts with an empty state.
class ViewStateTest : public testing::Test {
 protected:
  // The default is an empty set, not a missing one: the version counts as recorded with no line
  // seen.
  void record(const std::string& path, const std::string& text, std::optional<LineSet> lines = LineSet()) {
    record_view(state, "s", path, text, tag::compute_tag(text), std::move(lines));
  }
  // Asks by tag, so it also finds a version whose text was too large to keep.
  bool knows(const std::string& path, const std::string& text) {
    return lookup_view(state, "s", path, tag::compute_tag(text)).has_value();
  }
  // Two different misses end as nullopt here: no record with this text, and a record without a
  // line set. Tests that must tell them apart call the lookup directly.
  std::optional<Lines> seen(const std::string& path, const std::string& text) {
    auto found = lookup_view_by_text(state, "s", path, text);
    if (!found || !*found) return std::nullopt;
    return (*found)->to_vector();
  }

  HashlineViewState state;
};

TEST_F(ViewStateTest, WindowsOfOneVersionMergeIntoOneRecord) {
  // Ranges include both ends and lines count from 1, so 1 to 2 and 4 to 4 together give 1, 2, 4.
  record("a", "1\n2\n3\n4\n", LineSet::range(1, 2));
  record("a", "1\n2\n3\n4\n", LineSet::range(4, 4));
  record("a", "1\n2\n3\n4\n", std::nullopt);  // no set adds nothing and removes nothing
  EXPECT_EQ(seen("a", "1\n2\n3\n4\n"), (Lines{1, 2, 4}));
  // A record first made without a set takes the first set given.
  record("b", "x\n", std::nullopt);
  // Empty because the record has no set; the next check shows that the record itself exists.
  EXPECT_FALSE(seen("b", "x\n"));
  EXPECT_TRUE(lookup_view_by_text(state, "s", "b", "x\n").has_value());
  record("b", "x\n", LineSet::range(1, 1));
  EXPECT_EQ(seen("b", "x\n"), Lines{1});
  // Sessions are apart.
  EXPECT_FALSE(lookup_view_by_text(state, "other", "a", "1\n2\n3\n4\n"));
}

// The fifth version pushes out the first. The texts need different tags, as the lookup goes by
// tag: a shared tag would make version 1 look kept.
TEST_F(ViewStateTest, KeepsFourVersionsPerFile) {
  for (int v = 1; v <= 5; ++v) record("a", numbered("version ", v, "\n"));
  EXPECT_FALSE(knows("a", "version 1\n"));
  for (int v = 2; v <= 5; ++v) EXPECT_TRUE(knows("a", numbered("version ", v, "\n")));
}

TEST_F(ViewStateTest, TagLookupIgnoresCase) {
  const std::string text = "one\ntwo\nthree\n";  // tag 92A2
  record("a", text);
  EXPECT_TRUE(lookup_view(state, "s", "a", "92a2"));
  // The right tag under another path finds nothing.
  EXPECT_FALSE(lookup_view(state, "s", "b", "92A2"));
}

TEST_F(ViewStateTest, EvictsLeastRecentlyRecordedFile) {
  // f0 to f63 fill the session. Recording f0 again leaves f1 as the oldest, so f64 displaces f1.
  for (int f = 0; f < 64; ++f) record(numbered("f", f), "x\n");
  record("f0", "x\n");  // touched again: now the most recent
  record("f64", "x\n");
  EXPECT_TRUE(knows("f0", "x\n"));
  EXPECT_FALSE(knows("f1", "x\n"));
  EXPECT_TRUE(knows("f64", "x\n"));
}

TEST_F(ViewStateTest, RetainedTextIsBounded) {
  // A text over 2 MiB keeps its tag but not its text, so lookups by text miss it.
  const std::string big(3 * 1024 * 1024, 'b');
  record("big", big, LineSet::range(1, 1));
  EXPECT_TRUE(knows("big", big));
  EXPECT_FALSE(lookup_view_by_text(state, "s", "big", big));

  // Five files of exactly 2 MiB exceed the session's 8 MiB: files go oldest first, even the
  // one that kept no text, until the total fits.
  for (int f = 0; f < 5; ++f) record(numbered("p", f), std::string(kMaxRetainedTextBytes, 'a' + f));
  // The first four files make 8 MiB, which still fits; the fifth makes 10. Dropping "big", the
  // oldest, frees no text, so p0 goes too and the total is back at 8.
  EXPECT_FALSE(knows("p0", std::string(kMaxRetainedTextBytes, 'a')));
  for (int f = 1; f < 5; ++f) EXPECT_TRUE(seen(numbered("p", f), std::string(kMaxRetainedTextBytes, 'a' + f)));
  EXPECT_FALSE(knows("big", big));
}

TEST_F(ViewStateTest, MergeRevealedLinesTargetsTheMatchingText) {
  record("a", "old\n", LineSet::range(1, 1));
  record("a", "new\nlines\n", LineSet::range(1, 1));
  merge_revealed_lines(state, "s", "a", "new\nlines\n", LineSet::range(2, 2));
  merge_revealed_lines(state, "s", "a", "absent\n", LineSet::range(5, 5));
  EXPECT_EQ(seen("a", "new\nlines\n"), (Lines{1, 2}));
  EXPECT_EQ(seen("a", "old\n"), Lines{1});
}

TEST_F(ViewStateTest, WrittenViewSeesEveryLine) {
  // The context holds a shared pointer, so this test uses its own state instead of the fixture's.
  auto shared = std::make_shared<HashlineViewState>();
  std::optional<ViewContext> ctx = ViewContext{"s", shared};
  record_written_view(ctx, "a", "1\n2\n3", "ABCD");
  record_written_view(ctx, "empty", "", "B855");
  record_written_view(std::nullopt, "none", "x\n", "ABCD");  // no session: nothing kept
  auto a = lookup_view_by_text(*shared, "s", "a", "1\n2\n3");
  ASSERT_TRUE(a && *a);
  EXPECT_EQ((*a)->to_vector(), (Lines{1, 2, 3}));
  auto empty = lookup_view_by_text(*shared, "s", "empty", "");
  // An empty file has a set with nothing in it, which is not the same as having no set.
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());
  EXPECT_FALSE(lookup_view(*shared, "s", "none", "ABCD"));
}

TEST_F(ViewStateTest, RegistersKeepSixteenByCaptureAge) {
  for (int r = 0; r < 16; ++r) store_register(state, "s", numbered("r", r), {numbered("line ", r)});
  ASSERT_TRUE(lookup_register(state, "s", "r0"));  // reading does not refresh its age
  store_register(state, "s", "r1", {"again"});     // capturing does
  // Capturing r1 again moved it behind r15, so the order is r0, r2 to r15, r1. r16 therefore
  // displaces r0, and r17 below displaces r2 while r1 stays.
  store_register(state, "s", "r16", {"new"});
  EXPECT_FALSE(lookup_register(state, "s", "r0"));
  EXPECT_EQ(lookup_register(state, "s", "r1"), std::vector<std::string>{"again"});
  store_register(state, "s", "r17", {"newer"});
  EXPECT_FALSE(lookup_register(state, "s", "r2"));
  EXPECT_TRUE(lookup_register(state, "s", "r1"));
}

TEST_F(ViewStateTest, ForgettingAndClearing) {
  record("a", "x\n");
  record("b", "y\n");
  store_register(state, "s", "keep", {"k"});
  // Takes out this one path; the other file and the register must survive.
  forget_viewed_path(state, "s", "a");
  EXPECT_FALSE(knows("a", "x\n"));
  EXPECT_TRUE(knows("b", "y\n"));
  EXPECT_TRUE(lookup_register(state, "s", "keep"));

  // The same path and text in a second session, to show that forgetting the first leaves it alone.
  record_view(state, "t", "a", "x\n", tag::compute_tag("x\n"), LineSet());
  forget_session_views(state, "s");
  EXPECT_FALSE(knows("b", "y\n"));
  EXPECT_FALSE(lookup_register(state, "s", "keep"));
  EXPECT_TRUE(lookup_view(state, "t", "a", tag::compute_tag("x\n")));

  store_register(state, "t", "r", {"v"});
  clear_view_state(state);
  EXPECT_FALSE(lookup_view(state, "t", "a", tag::compute_tag("x\n")));
  EXPECT_FALSE(lookup_register(state, "t", "r"));
}

TEST_F(ViewStateTest, PoisonedStateActsEmpty) {
  record("a", "x\n", LineSet::range(1, 1));
  store_register(state, "s", "r", {"v"});
  // From here on even entries stored earlier are not found. The later calls must return without
  // throwing, and what they record must not turn up.
  state.poison();
  EXPECT_FALSE(knows("a", "x\n"));
  EXPECT_FALSE(lookup_view_by_text(state, "s", "a", "x\n"));
  EXPECT_FALSE(lookup_register(state, "s", "r"));
  record("b", "y\n");
  store_register(state, "s", "q", {"w"});
  merge_revealed_lines(state, "s", "a", "x\n", LineSet::range(2, 2));
  forget_viewed_path(state, "s", "a");
  clear_view_state(state);
  EXPECT_FALSE(knows("b", "y\n"));
}

TEST(LineSetTest, IntervalsMergeAndAnswer) {
  LineSet s;
  s.insert(5);
  s.insert_range(1, 3);
  s.insert(4);  // joins both runs
  s.insert_range(10, 12);
  s.insert_range(11, 20);
  // The largest 32-bit value: computing one past the end of this run would wrap to 0.
  s.insert(4294967295u);
  EXPECT_EQ(s.size(), 5u + 11u + 1u);
  for (std::uint32_t v : {1u, 5u, 10u, 20u, 4294967295u}) EXPECT_TRUE(s.contains(v)) << v;
  // The neighbours just outside each run, where an off-by-one in the bounds would show.
  for (std::uint32_t v : {0u, 6u, 9u, 21u, 4294967294u}) EXPECT_FALSE(s.contains(v)) << v;
  // 6 to 9 fills the gap between 1 to 5 and 10 to 20, so the merge must leave a single run of 20
  // plus the top value, 21 in all.
  LineSet t = LineSet::range(6, 9);
  t.merge(s);
  EXPECT_EQ(t.size(), 21u);
  LineSet expected = LineSet::range(1, 20);
  expected.insert(4294967295u);
  // The same set built by another route must compare equal, so touching runs have to be joined.
  EXPECT_EQ(t, expected);
}

}  // namespace
}  // namespace host::tools::hashline
