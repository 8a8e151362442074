/*
 * Checks apply_edit_ops, which takes a file's bytes, a tag and an edit plan and returns the new
 * text or an error; these tests hand it strings and touch no files. Most tests are tables of Case
 * rows: check replays the row's history into a fresh session, runs the edit under test and
 * compares the outcome with Expect. What passes between calls is the view state, which holds
 * recorded versions, displayed lines and registers. The last two tests keep that state in hand to
 * inspect or disable it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/hashline/apply.hpp"
#include "tools/hashline/view.hpp"

namespace host::tools::hashline::apply {
namespace {

using nlohmann::json;

// This path appears in messages and pasted headers, while kKey is the one under which views are
// recorded.
const std::string kDisplay = "src/a.txt";
const std::string kKey = "/work/src/a.txt";
const std::string kThree = "one\ntwo\nthree\n";  // tag 92A2

// What the session was shown or did before the edit under test.
struct Step {
  std::string bytes;        // the file at that moment
  std::size_t offset = 0;   // Read window
  std::size_t limit = 0;    // 0: an Edit call instead of a Read
  std::string tag, ops;     // Edit call
};
// The limit must stay above 0, since run_step takes 0 as the sign of an Edit.
Step read(std::string bytes, std::size_t offset = 0, std::size_t limit = 2000) {
  Step s;
  s.bytes = std::move(bytes);
  s.offset = offset;
  s.limit = limit;
  return s;
}
// Leaves limit at 0, which is what makes run_step treat the step as an Edit.
Step edit(std::string bytes, std::string tag, std::string ops) {
  Step s;
  s.bytes = std::move(bytes);
  s.tag = std::move(tag);
  s.ops = std::move(ops);
  return s;
}

// One shape for both outcomes: ok decides whether check compares bytes, tag and warnings or code,
// message and details.
struct Expect {
  bool ok = false;
  std::string bytes, tag;  // written back in the file's own form
  std::vector<std::string> warnings;
  bool deleted = false;
  std::optional<std::string> destination;
  std::string code, message;
  json details;  // compared whole when not null
};
// Warnings are compared as a whole list, so leaving them out demands that there are none.
Expect gives(std::string bytes, std::string tag, std::vector<std::string> warnings = {}) {
  Expect e;
  e.ok = true;
  e.bytes = std::move(bytes);
  e.tag = std::move(tag);
  e.warnings = std::move(warnings);
  return e;
}
// Details left null are not compared. Passing json::object() is stricter and demands an empty
// object.
Expect fails(std::string code, std::string message, json details = nullptr) {
  Expect e;
  e.code = std::move(code);
  e.message = std::move(message);
  e.details = std::move(details);
  return e;
}

// Rows fill the fields in this order. History leaves a trace only when session is true, because
// otherwise there is no view state to record into.
struct Case {
  std::string name, bytes, tag, ops;
  bool session;
  std::vector<Step> history;
  Expect expect;
};

// Replays one earlier call for its effect on the view state. Nothing carries the resulting bytes
// forward, so each step and the edit under test state their own file content.
void run_step(const Step& step, const std::optional<ViewContext>& ctx) {
  if (step.limit == 0) {
    (void)apply_edit_ops(kDisplay, kKey, step.tag, step.ops, step.bytes, ctx);
    // The result is dropped on purpose: several histories contain an edit that must fail, because
    // even a failed one can reveal lines or fill a register.
    return;
  }
  const tag::DecodedText d = tag::decode_text(step.bytes);
  // Taken from the decoded text, as apply_edit_ops does, so the recorded tag matches the one that
  // a later edit quotes.
  const std::string t = tag::compute_tag(d.text);
  RenderedView v = render_tagged_lines(kDisplay, d, t, step.offset, step.limit, 16384, 131072);
  record_read_view(ctx, kKey, d.text, t, v.seen);
}

// Fatal assertions here leave this function only, so the remaining rows of a table still run. The
// trace adds the row's name to a failure message.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  std::optional<ViewContext> ctx;
  // A new state for each row, so tags and registers cannot leak from one to the next.
  if (c.session) ctx = ViewContext{"session-1", std::make_shared<HashlineViewState>()};
  for (const Step& step : c.history) run_step(step, ctx);

  auto out = apply_edit_ops(kDisplay, kKey, c.tag, c.ops, c.bytes, ctx);
  const Expect& e = c.expect;
  if (!e.ok) {
    ASSERT_FALSE(out) << "applied unexpectedly";
    EXPECT_EQ(out.error().code, e.code);
    EXPECT_EQ(out.error().message, e.message);
    // Many rows pin just the code and message; details are checked where the row supplies them.
    if (!e.details.is_null()) {
      EXPECT_EQ(out.error().details, e.details);
    }
    return;
  }
  ASSERT_TRUE(out) << out.error().code << ": " << out.error().message;
  // The returned text has plain newlines whatever the file used. Encoding it with the returned
  // flags gives the bytes to be written, so a lost mark, encoding or CR LF shows up here.
  EXPECT_EQ(tag::encode_text(out->text, out->crlf, out->utf8_bom, out->encoding), e.bytes);
  EXPECT_EQ(out->tag, e.tag);
  EXPECT_EQ(out->warnings, e.warnings);
  EXPECT_FALSE(out->deleted);
  EXPECT_FALSE(out->destination);
}

// Suits ASCII only: each character becomes itself plus a zero byte, after the two-byte mark. "ab"
// gives FF FE 61 00 62 00.
std::string utf16le(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}

// Line n reads "ln", so expected results show directly which original lines survived:
// numbered_lines(2) is "l1\nl2\n".
std::string numbered_lines(int n, const std::string& prefix = "l") {
  std::string s;
  for (int i = 1; i <= n; ++i) {
    s += prefix;
    s += std::to_string(i);
    s += '\n';
  }
  return s;
}

// Plan rows holding nothing after the "+", each of which inserts one empty line. They reach the
// plan's line limit with little text.
std::string rows(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += "+\n";
  return s;
}

TEST(ApplyEdit, RewritesTheFileInItsOwnForm) {
  const Case cases[] = {
      {"replace one line", kThree, "92A2", "PUT 2.=2:\n+TWO\n", false, {}, gives("one\nTWO\nthree\n", "1139")},
      {"tag in lower case", kThree, "92a2", "PUT 2.=2:\n+TWO\n", false, {}, gives("one\nTWO\nthree\n", "1139")},
      {"CR LF endings kept", "one\r\ntwo\r\nthree\r\n", "92A2", "PUT 2.=2:\n+TWO\n", false, {},
       gives("one\r\nTWO\r\nthree\r\n", "1139")},
      {"UTF-16 LE kept", utf16le(kThree), "92A2", "PUT 2.=2:\n+TWO\n", false, {},
       gives(utf16le("one\nTWO\nthree\n"), "1139")},
      {"UTF-8 mark kept", "\xEF\xBB\xBF" + kThree, "92A2", "PUT 2.=2:\n+TWO\n", false, {},
       gives("\xEF\xBB\xBF" "one\nTWO\nthree\n", "1139")},
      {"no final newline stays so", "one\ntwo\nthree", "FCEE", "PUT 3.=3:\n+3\n", false, {},
       gives("one\ntwo\n3", tag::compute_tag("one\ntwo\n3"))},
      {"insert at head and append", kThree, "92A2", "PUT <1:\n+top\nPUT >$:\n+end", false, {},
       gives("top\none\ntwo\nthree\nend\n", tag::compute_tag("top\none\ntwo\nthree\nend\n"))},
      {"several rows replace one line", kThree, "92A2", "PUT 2.=2:\n+a\n+\n+b", false, {},
       gives("one\na\n\nb\nthree\n", tag::compute_tag("one\na\n\nb\nthree\n"))},
      {"rows land where cut lines were", numbered_lines(8), tag::compute_tag(numbered_lines(8)),
       "CUT 5.=7\nPUT >6:\n+X", false, {}, gives("l1\nl2\nl3\nl4\nX\nl8\n", tag::compute_tag("l1\nl2\nl3\nl4\nX\nl8\n"))},
      {"range with an insert in another gap", numbered_lines(6), tag::compute_tag(numbered_lines(6)),
       "PUT 3.=4:\n+R\nPUT <5:\n+I", false, {},
       gives("l1\nl2\nR\nI\nl5\nl6\n", tag::compute_tag("l1\nl2\nR\nI\nl5\nl6\n"))},
      {"numbers refer to the shown snapshot", numbered_lines(4), tag::compute_tag(numbered_lines(4)),
       "PUT <1:\n+a\n+b\nCUT 2.=2\nPUT 4.=4:\n+four", false, {},
       gives("a\nb\nl1\nl3\nfour\n", tag::compute_tag("a\nb\nl1\nl3\nfour\n"))},
      {"cutting every line leaves an empty file", kThree, "92A2", "CUT 1.=3", false, {}, gives("", "B855")},
      {"cutting the only, empty, line", "\n", "546B", "CUT 1.=1", false, {}, gives("", "B855")},
      {"empty file: insert before line 1", "", "B855", "PUT <1:\n+x", false, {}, gives("x\n", tag::compute_tag("x\n"))},
      {"empty file: append", "", "B855", "PUT >$:\n+x\n+y", false, {}, gives("x\ny\n", tag::compute_tag("x\ny\n"))},
      {"empty file: after line 1 lands in gap 0", "", "B855", "PUT >1:\n+x", false, {},
       gives("x\n", tag::compute_tag("x\n"))},
      {"matching pasted header", kThree, "92A2", "[src/a.txt#92a2]\nPUT 1.=1:\n+ONE", false, {},
       gives("ONE\ntwo\nthree\n", tag::compute_tag("ONE\ntwo\nthree\n"))},
      {"100000 plan lines", kThree, "92A2", "PUT >$:\n" + rows(100000), false, {},
       gives(kThree + std::string(100000, '\n'), tag::compute_tag(kThree + std::string(100000, '\n')))},
  };
  for (const auto& c : cases) check(c);
}

TEST(ApplyEdit, RefusesBadPlans) {
  // Shorthand for the code shared by many rows below.
  const std::string R = "EDIT_RANGE_INVALID";
  const Case cases[] = {
      {"short tag", kThree, "92A", "REM", false, {},
       fails("EDIT_TAG_REQUIRED", "tag must be 4 hexadecimal digits from the latest Read, Grep, Write, or Edit result")},
      {"non-hex tag", kThree, "92AG", "REM", false, {},
       fails("EDIT_TAG_REQUIRED", "tag must be 4 hexadecimal digits from the latest Read, Grep, Write, or Edit result")},
      {"parse errors pass through", kThree, "92A2", "PUT 2.=2\n+TWO\n", false, {},
       fails("EDIT_PARSE_FAILED", "PUT header `PUT 2.=2` is missing a trailing `:` before + body rows; use `PUT 2.=2:`",
             json::object())},
      {"reversed range", kThree, "92A2", "CUT 3.=2", false, {}, fails(R, "reversed range 3.=2")},
      {"pasted header for another file", kThree, "92A2", "[src/b.txt#92A2]\nREM", false, {},
       fails("INVALID_ARGUMENT", "ops header [src/b.txt#92A2] disagrees with path=src/a.txt tag=92A2")},
      {"pasted header with another tag", kThree, "92A2", "[src/a.txt#0000]\nREM", false, {},
       fails("INVALID_ARGUMENT", "ops header [src/a.txt#0000] disagrees with path=src/a.txt tag=92A2")},
      {"undecodable bytes", "a\xFF\n", tag::compute_tag("a\xEF\xBF\xBD\n"), "PUT 1.=1:\n+b", false, {},
       fails("EDIT_UNDECODABLE_TEXT",
             "src/a.txt holds bytes that are not valid UTF-8 text; Edit would replace them with U+FFFD, so it "
             "refuses; use Write to replace the whole file")},
      {"line past the end", kThree, "92A2", "PUT 4.=4:\n+x", false, {},
       fails(R, "line 4 is out of bounds (file has 3 lines)")},
      {"range end past the end", kThree, "92A2", "CUT 2.=9", false, {},
       fails(R, "line 9 is out of bounds (file has 3 lines)")},
      {"empty file allows only line 1", "", "B855", "PUT <2:\n+x", false, {},
       fails(R, "line 2 is out of bounds in an empty file")},
      {"empty file: head and tail share gap 0", "", "B855", "PUT <1:\n+a\nPUT >$:\n+b", false, {},
       fails(R, "two ops target the same insert gap (index 0)")},
      {"empty file: >1 shares gap 0 with <1", "", "B855", "PUT <1:\n+a\nPUT >1:\n+b", false, {},
       fails(R, "two ops target the same insert gap (index 0)")},
      {"replace and insert after the line before", numbered_lines(6), tag::compute_tag(numbered_lines(6)),
       "PUT 3.=4:\n+R\nPUT >2:\n+I", false, {}, fails(R, "two ops target the same insert gap (index 2)")},
      {"ranges sharing a line", numbered_lines(10), tag::compute_tag(numbered_lines(10)),
       "PUT 5.=9:\n+a\nPUT 9.=10:\n+b", false, {}, fails(R, "overlapping or duplicate anchor on line 9")},
      {"range and cut of the same lines", numbered_lines(10), tag::compute_tag(numbered_lines(10)),
       "PUT 3.=4:\n+a\nCUT 3.=4", false, {}, fails(R, "overlapping or duplicate anchor on line 3")},
      {"block locator", kThree, "92A2", "PUT 2*:\n+x", false, {},
       fails("EDIT_BLOCK_UNRESOLVED",
             "block locator on line 2 is not resolved in this release; use PUT 2.=2: or a concrete range instead")},
      {"CUT after block", kThree, "92A2", "CUT >3*", false, {},
       fails("EDIT_BLOCK_UNRESOLVED",
             "block locator on line 3 is not resolved in this release; use PUT 3.=3: or a concrete range instead")},
      {"CUT with an insert locator", kThree, "92A2", "CUT <2", false, {},
       fails("EDIT_PARSE_FAILED", "CUT requires a range (N.=M) or a block (N*)")},
      {"plan lines counted before bounds", kThree, "92A2", "PUT >$:\n" + rows(100000) + "PUT >99:\n+x", false, {},
       fails("EDIT_AMPLIFICATION_LIMIT", "lowering exceeded 100000 IR lines")},
      {"CUT bounds before its line count", kThree, "92A2", "PUT >$:\n" + rows(100000) + "CUT 99.=99", false, {},
       fails(R, "line 99 is out of bounds (file has 3 lines)")},
      {"CUT lines counted", kThree, "92A2", "PUT >$:\n" + rows(99999) + "CUT 2.=3", false, {},
       fails("EDIT_AMPLIFICATION_LIMIT", "lowering exceeded 100000 IR lines")},
      {"REM with MV", kThree, "92A2", "REM\nMV b.txt", false, {}, fails(R, "REM and MV cannot share one Edit call")},
      {"two REMs", kThree, "92A2", "REM\nREM", false, {}, fails(R, "duplicate REM in one call")},
      {"REM with CUT", kThree, "92A2", "CUT 1.=1\nREM", false, {}, fails(R, "REM cannot combine with PUT or CUT")},
      {"two MVs", kThree, "92A2", "MV b\nMV c", false, {}, fails(R, "duplicate MV in one call")},
      {"rows restate the lines", kThree, "92A2", "PUT 2.=2:\n+two", false, {},
       fails("EDIT_NO_CHANGE", "apply produced identical text; widen or shrink the range so it names changed lines only")},
      {"only the line endings would change", "one\r\ntwo\r\nthree\r\n", "92A2", "PUT 2.=2:\n+two", false, {},
       fails("EDIT_NO_CHANGE", "apply produced identical text; widen or shrink the range so it names changed lines only")},
  };
  // The last row has CR LF on disk and LF in the plan. Texts are compared after decoding, so this
  // counts as no change.
  for (const auto& c : cases) check(c);
}

TEST(ApplyEdit, RemAndMvOutcomes) {
  // A deletion is only reported: the result still carries the full text and the live tag, written
  // in upper case although the caller sent "92a2".
  auto rem = apply_edit_ops(kDisplay, kKey, "92a2", "REM", kThree, std::nullopt);
  ASSERT_TRUE(rem);
  EXPECT_TRUE(rem->deleted);
  EXPECT_EQ(rem->text, kThree);
  EXPECT_EQ(rem->tag, "92A2");
  EXPECT_EQ(rem->ops, std::vector<std::string>{"REM"});

  // A move alone goes through although the text is unchanged.
  auto mv = apply_edit_ops(kDisplay, kKey, "92A2", "MV \"docs/new name.txt\"", "one\r\ntwo\r\nthree\r\n", std::nullopt);
  // The quotes around the destination are removed and its space is kept. The text comes back with
  // plain newlines, and crlf records that the file used CR LF.
  ASSERT_TRUE(mv);
  EXPECT_FALSE(mv->deleted);
  EXPECT_EQ(mv->destination, "docs/new name.txt");
  EXPECT_EQ(mv->text, kThree);
  EXPECT_TRUE(mv->crlf);
  EXPECT_EQ(mv->tag, "92A2");

  auto both = apply_edit_ops(kDisplay, kKey, "92A2", "CUT 3.=3\nPUT >1:\n+x\nMV b.txt", kThree, std::nullopt);
  ASSERT_TRUE(both);
  EXPECT_EQ(both->text, "one\nx\ntwo\n");
  // Operations are listed in plan order as headers ending in a colon, without their rows; CUT gets
  // the colon although the plan had none.
  EXPECT_EQ(both->ops, (std::vector<std::string>{"CUT 3.=3:", "PUT >1:", "MV b.txt"}));
  EXPECT_EQ(both->destination, "b.txt");
}

TEST(ApplyEdit, StaleAndUnknownTags) {
  // Inserts at the head or tail do not depend on the text of other lines, so a wrong tag is
  // accepted there with this warning instead of refused.
  const std::string warn = "stale tag 0000 applied at file head/tail; live tag is 92A2";
  const std::string appended = kThree + "end\n";
  const std::string old_text = "one\ntwo\n";  // shown earlier under F6E8
  // For other operations the session decides the error. A tag it recorded for an older version, or
  // any wrong tag without a session, is a mismatch; a tag it never recorded is unknown. Anchors
  // list the lines the plan leans on: 2.=3 gives 2 and 3, while the head and tail inserts in the
  // same plan add none. Tags are reported in upper case even when sent as f6e8. Records per file
  // are limited: after reading four newer versions, the first one is forgotten.
  const Case cases[] = {
      {"stale tag, append", kThree, "0000", "PUT >$:\n+end", false, {}, gives(appended, "68A3", {warn})},
      {"stale tag, head insert, with session", kThree, "0000", "PUT <1:\n+x", true, {},
       gives("x\n" + kThree, tag::compute_tag("x\n" + kThree), {warn})},
      {"stale tag elsewhere, no session", kThree, "0000", "PUT <2:\n+x", false, {},
       fails("EDIT_TAG_MISMATCH",
             "tag 0000 does not hash the live file (live tag 92A2); Read src/a.txt and retry with the live tag",
             {{"liveTag", "92A2"}, {"expectedTag", "0000"}, {"anchors", {2}}})},
      {"tag never shown to the session", kThree, "0000", "PUT 2.=3:\n+x", true, {read(kThree)},
       fails("EDIT_TAG_UNKNOWN",
             "tag 0000 is well-formed but this session never recorded it for src/a.txt; Read the file and retry "
             "with the live tag 92A2",
             {{"liveTag", "92A2"}, {"expectedTag", "0000"}})},
      {"tag shown for an older version", kThree, "f6e8", "PUT 2.=3:\n+x\nPUT <1:\n+y\nPUT >$:\n+z", true,
       {read(old_text)},
       fails("EDIT_TAG_MISMATCH",
             "tag F6E8 does not hash the live file (live tag 92A2); Read src/a.txt and retry with the live tag",
             {{"liveTag", "92A2"}, {"expectedTag", "F6E8"}, {"anchors", {2, 3}}})},
      {"five versions later the oldest tag is unknown", kThree, "F6E8", "CUT 1.=1", true,
       {read(old_text), read("v2\n"), read("v3\n"), read("v4\n"), read("v5\n")},
       fails("EDIT_TAG_UNKNOWN",
             "tag F6E8 is well-formed but this session never recorded it for src/a.txt; Read the file and retry "
             "with the live tag 92A2")},
  };
  for (const auto& c : cases) check(c);
}

TEST(ApplyEdit, SeenLines) {
  const std::string twelve = numbered_lines(12);
  const std::string t12 = tag::compute_tag(twelve);
  const std::string fifty = numbered_lines(50);
  const std::string t50 = tag::compute_tag(fifty);
  // 300 characters exceed what a reveal shows of one line, so its text comes back cut to 256.
  const std::string long_line = std::string(300, 'w') + "\nshort\n";
  const std::string big = numbered_lines(300000);  // over 2 MiB: its text is not retained
  const std::string big_after = numbered_lines(149999) + big.substr(numbered_lines(150000).size());
  const std::string after11 = "l1\nl2\nl3\nl4\nl5\nl6\nl7\nl8\nl9\nl10\nELEVEN\nl12\n";
  const std::string trunc41 = "anchors reference 41 unseen line(s); the reveal is truncated — re-read the range and retry";
  // An edit on lines never displayed is refused, but the refusal carries their text and marks them
  // as seen, so the same call passes the second time. That holds only for a complete reveal: with
  // too many lines or a clipped one nothing is merged, and a retry fails again. An insert needs
  // the line it names, so >10 needs 10 and <12 needs 12, while <1 and >$ need none. With no record
  // of the file, or one too large to keep its text, there is nothing to compare with and the edit
  // passes.
  const Case cases[] = {
      {"unseen line is revealed and merged", twelve, t12, "PUT 11.=11:\n+ELEVEN", true, {read(twelve, 0, 10)},
       fails("EDIT_LINES_UNSEEN",
             "anchors reference lines never displayed (11). The current content is inlined; retry the same tag "
             "unchanged",
             {{"unseenLines", {{{"line", 11}, {"text", "l11"}, {"clipped", false}}}},
              {"unseenCount", 1},
              {"revealTruncated", false},
              {"merged", true}})},
      {"the same edit sent again passes", twelve, t12, "PUT 11.=11:\n+ELEVEN", true,
       {read(twelve, 0, 10), edit(twelve, t12, "PUT 11.=11:\n+ELEVEN")}, gives(after11, tag::compute_tag(after11))},
      {"insert anchors: after N needs N, before N needs N", twelve, t12, "PUT >1:\n+a\nPUT <12:\n+b\nPUT >10:\n+c",
       true, {read(twelve, 0, 1)},
       fails("EDIT_LINES_UNSEEN",
             "anchors reference lines never displayed (10, 12). The current content is inlined; retry the same tag "
             "unchanged")},
      {"head and tail lean on markers only", twelve, t12, "PUT <1:\n+a\nPUT >$:\n+z", true, {read(twelve, 5, 1)},
       gives("a\n" + twelve + "z\n", tag::compute_tag("a\n" + twelve + "z\n"))},
      {"41 unseen lines truncate the reveal", fifty, t50, "CUT 2.=42", true, {read(fifty, 0, 1)},
       fails("EDIT_LINES_UNSEEN", trunc41)},
      {"a truncated reveal merges nothing", fifty, t50, "CUT 2.=42", true,
       {read(fifty, 0, 1), edit(fifty, t50, "CUT 2.=42")}, fails("EDIT_LINES_UNSEEN", trunc41)},
      {"a long unseen line is clipped", long_line, tag::compute_tag(long_line), "CUT 1.=1", true,
       {read(long_line, 1, 1)},
       fails("EDIT_LINES_UNSEEN",
             "anchors reference 1 unseen line(s); the reveal is truncated — re-read the range and retry",
             {{"unseenLines", {{{"line", 1}, {"text", std::string(256, 'w')}, {"clipped", true}}}},
              {"unseenCount", 1},
              {"revealTruncated", true}})},
      {"text too large to retain is not checked", big, tag::compute_tag(big), "CUT 150000.=150000", true,
       {read(big, 0, 10)}, gives(big_after, tag::compute_tag(big_after))},
      {"without a session nothing is checked", twelve, t12, "PUT 11.=11:\n+ELEVEN", false, {},
       gives(after11, tag::compute_tag(after11))},
      {"a session that saw nothing of this file", twelve, t12, "PUT 11.=11:\n+ELEVEN", true, {},
       gives(after11, tag::compute_tag(after11))},
      {"empty file: no line 1 to have seen", "", "B855", "PUT >1:\n+x", true, {read("")},
       gives("x\n", tag::compute_tag("x\n"))},
  };
  for (const auto& c : cases) check(c);
}

TEST(ApplyEdit, Registers) {
  const std::string moved = "two\nthree\none\n";
  // One line more than a capture may hold. Cutting 1.=4097 is refused, while 2.=4097 is 4096 lines
  // and passes.
  const std::string four_k = numbered_lines(4097);
  // 262143 characters and a newline are 262144 bytes, and four such lines make 1048576. The extra
  // "q" in over goes one byte past the limit.
  const std::string quarter(262143, 'q');  // four such lines plus their newlines: exactly 1 MiB
  const std::string mib = quarter + "\n" + quarter + "\n" + quarter + "\n" + quarter + "\n";
  const std::string over = quarter + "q\n" + quarter + "\n" + quarter + "\n" + quarter + "\n";
  // Operations use registers in plan order. When the paste comes before the cut, it takes what an
  // earlier call left: "two" is pasted first and "three" is captured afterwards. A cut fills its
  // register even when its call then fails on the tag, which is how the histories with tag 0000
  // prepare one. Named registers need a session, but the limits on lines and bytes apply to any
  // CUT, with or without a name.
  const Case cases[] = {
      {"cut and paste in one call", kThree, "92A2", "CUT 1.=1 @top\nPUT >$ @top", true, {},
       gives(moved, tag::compute_tag(moved))},
      {"paste from an earlier call that failed later", kThree, "92A2", "PUT >$ @top", true,
       {edit(kThree, "0000", "CUT 1.=1 @top")}, gives(kThree + "one\n", tag::compute_tag(kThree + "one\n"))},
      {"paste before the cut uses the old content", kThree, "92A2", "PUT <1 @r\nCUT 3.=3 @r", true,
       {edit(kThree, "0000", "CUT 2.=2 @r")}, gives("two\none\ntwo\n", tag::compute_tag("two\none\ntwo\n"))},
      {"paste from an empty register", kThree, "92A2", "PUT >$ @none", true, {},
       fails("EDIT_REGISTER_EMPTY", "register @none is empty; CUT into it first")},
      {"paste without a session", kThree, "92A2", "PUT >$ @r", false, {},
       fails("EDIT_REGISTER_EMPTY", "register @r is empty; CUT into it first")},
      {"capture without a session", kThree, "92A2", "CUT 1.=1 @r", false, {},
       fails("EDIT_REGISTER_EMPTY", "named register @r needs a session snapshot store")},
      {"4097 lines are too many, register or not", four_k, tag::compute_tag(four_k), "CUT 1.=4097", false, {},
       fails("INVALID_ARGUMENT", "CUT capture exceeds 4096 lines")},
      {"4096 lines are captured", four_k, tag::compute_tag(four_k), "CUT 2.=4097 @r", true, {},
       gives("l1\n", tag::compute_tag("l1\n"))},
      {"exactly 1 MiB is captured", mib, tag::compute_tag(mib), "CUT 1.=4 @r", true, {}, gives("", "B855")},
      {"one byte more is refused", over, tag::compute_tag(over), "CUT 1.=4", true, {},
       fails("INVALID_ARGUMENT", "CUT capture exceeds 1048576 bytes")},
  };
  for (const auto& c : cases) check(c);
}

// Uses its own state instead of check, so that the register can be read directly after the failed
// call.
TEST(ApplyEdit, CaptureSurvivesAFailedTagCheck) {
  auto state = std::make_shared<HashlineViewState>();
  std::optional<ViewContext> ctx = ViewContext{"s", state};
  auto failed = apply_edit_ops(kDisplay, kKey, "0000", "CUT 2.=3 @keep", kThree, ctx);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "EDIT_TAG_UNKNOWN");
  // The lines are stored without their newlines, in file order, although the edit itself was
  // refused.
  EXPECT_EQ(lookup_register(*state, "s", "keep"), (std::vector<std::string>{"two", "three"}));
  // Registers belong to the session, not the file.
  auto pasted = apply_edit_ops("other.txt", "/work/other.txt", "B855", "PUT <1 @keep", "", ctx);
  ASSERT_TRUE(pasted);
  // An empty file with its own path and tag receives the two lines cut from another file, each
  // ended by a newline.
  EXPECT_EQ(pasted->text, "two\nthree\n");
  // The reported header does not name the register.
  EXPECT_EQ(pasted->ops, std::vector<std::string>{"PUT <1:"});
}

TEST(ApplyEdit, UnusableViewStateActsEmpty) {
  auto state = std::make_shared<HashlineViewState>();
  std::optional<ViewContext> ctx = ViewContext{"s", state};
  const std::string twelve = numbered_lines(12);
  record_read_view(ctx, kKey, twelve, tag::compute_tag(twelve), LineSet::range(1, 1));
  // Must come after the record and before the edits: the point is that existing entries stop
  // counting, not that none were made.
  state->poison();
  // No record is found, so unseen lines pass; a quoted old tag counts as never recorded.
  EXPECT_TRUE(apply_edit_ops(kDisplay, kKey, tag::compute_tag(twelve), "CUT 5.=5", twelve, ctx));
  auto unknown = apply_edit_ops(kDisplay, kKey, "0000", "CUT 5.=5", twelve, ctx);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().code, "EDIT_TAG_UNKNOWN");
  // The cut and the paste are in one call, the form that works with a usable state. Here the
  // capture is not kept, so the paste finds its register empty.
  auto paste = apply_edit_ops(kDisplay, kKey, tag::compute_tag(twelve), "CUT 1.=1 @r\nPUT >$ @r", twelve, ctx);
  ASSERT_FALSE(paste);
  EXPECT_EQ(paste.error().code, "EDIT_REGISTER_EMPTY");
}

}  // namespace
}  // namespace host::tools::hashline::apply
