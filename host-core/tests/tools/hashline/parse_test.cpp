/*
 * Pins down the grammar of the edit operations by running parse_ops over tables of inputs, with no
 * file being edited. Accepted inputs are reduced to summary lines and joined rows, while refused
 * ones must match an exact error code and message, so rewording a message breaks a case here. Both
 * tables go through an overloaded check, chosen by the type of the case. Separate tests cover the
 * optional view header and the limits on operation count and payload size, including which error
 * wins when two apply.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/hashline/apply.hpp"
#include "tools/hashline/ops.hpp"

namespace host::tools::hashline::parse {
namespace {

// One summary line per operation, and the rows of every PUT joined by "|" (a paste as "@name").
struct Accepted {
  std::string name, ops;
  std::vector<std::string> summary;
  // Has one entry per PUT, not one per operation, so it can be shorter than summary and is empty
  // when the input holds no PUT.
  std::vector<std::string> rows;
};

// The message is compared whole, including the echoed piece of input and any op line number.
struct Refused {
  std::string name, ops, code, message;
};

// The fatal assertion returns from this function only, so the remaining cases of the table still
// run; the trace puts the case name on each failure.
void check(const Refused& c) {
  SCOPED_TRACE(c.name);
  auto parsed = parse_ops(c.ops);
  ASSERT_FALSE(parsed) << "parsed unexpectedly";
  EXPECT_EQ(parsed.error().code, c.code);
  EXPECT_EQ(parsed.error().message, c.message);
  EXPECT_TRUE(parsed.error().details.empty());
}

void check(const Accepted& c) {
  SCOPED_TRACE(c.name);
  auto parsed = parse_ops(c.ops);
  // Has to come before parsed->ops is read, since a failed parse holds an error and no operations.
  ASSERT_TRUE(parsed) << parsed.error().message;
  // The summary is a normal form: PUT and CUT end in a colon even where the input had none, so
  // "CUT 7.=9" is expected as "CUT 7.=9:", while REM and MV get no colon. Register names do not
  // appear in it.
  EXPECT_EQ(apply::summarize_ops(parsed->ops), c.summary);
  std::vector<std::string> rows;
  for (const auto& op : parsed->ops) {
    if (op.kind != OpKind::Put) continue;
    std::string joined = op.reg ? "@" + *op.reg : "";
    // The separator goes before each row but the first, so an empty row still shows: "  x  ", ""
    // and "-y" join to "  x  ||-y". A paste has no rows and stays as "@name".
    for (std::size_t i = 0; i < op.rows.size(); ++i) joined += (i ? "|" : "") + op.rows[i];
    rows.push_back(joined);
  }
  EXPECT_EQ(rows, c.rows);
}

// Shared by the syntax errors. A reversed range and an exceeded limit carry codes of their own.
const std::string kBad = "EDIT_PARSE_FAILED";

TEST(ParseOps, Accepted) {
  // Some cases sit right on a boundary: the register name has 26 letters, 2 signs and 4 digits, 32
  // in total, and 4294967295 is the largest 32-bit unsigned value. The refused table holds the
  // neighbours, 33 characters and 4294967296.
  const Accepted cases[] = {
      {"replace", "PUT 2.=2:\n+TWO\n", {"PUT 2.=2:"}, {"TWO"}},
      {"all locators", "PUT <1:\n+a\nPUT >3:\n+b\nPUT >$:\n+c\nPUT 4*:\n+d\nPUT >5*:\n+e\nCUT 7.=9\nCUT 9*",
       {"PUT <1:", "PUT >3:", "PUT >$:", "PUT 4*:", "PUT >5*:", "CUT 7.=9:", "CUT 9*:"}, {"a", "b", "c", "d", "e"}},
      {"rows kept exactly; bare + is an empty row", "PUT 1.=1:\n+  x  \n+\n+-y\n", {"PUT 1.=1:"}, {"  x  ||-y"}},
      {"CR LF headers; CR stays in rows", "PUT 1.=1:\r\n+a\r\nREM\r\n", {"PUT 1.=1:", "REM"}, {"a\r"}},
      {"space before the colon, indented header", "   PUT >2 :\n+x", {"PUT >2:"}, {"x"}},
      {"blank lines between ops", "\n  \nCUT 1.=2\n\n\nMV b.txt\n", {"CUT 1.=2:", "MV b.txt"}, {}},
      {"register capture and paste", "CUT 2.=3 @blk\nPUT >$ @blk", {"CUT 2.=3:", "PUT >$:"}, {"@blk"}},
      {"32-character register", "PUT <1 @abcdefghijklmnopqrstuvwxyz_-0123", {"PUT <1:"},
       {"@abcdefghijklmnopqrstuvwxyz_-0123"}},
      {"body ends at an empty line", "PUT >1:\n+a\n\nCUT 2.=2", {"PUT >1:", "CUT 2.=2:"}, {"a"}},
      {"largest line number", "CUT 4294967295.=4294967295", {"CUT 4294967295.=4294967295:"}, {}},
      {"quoted MV keeps inner spaces", "MV \"docs/my file.md\"", {"MV docs/my file.md"}, {}},
      {"single-quoted MV", "MV 'a b'", {"MV a b"}, {}},
      {"lone quote is kept", "MV \"", {"MV \""}, {}},
      {"view header first", "[src/a.rs#92a2]\nREM", {"REM"}, {}},
  };
  for (const auto& c : cases) check(c);
}

TEST(ParseOps, ViewHeaderTagIsUpperCased) {
  // The path contains a # itself, so the tag has to be split off at the last one: "src/a#b.rs" and
  // "92a2".
  auto parsed = parse_ops("[src/a#b.rs#92a2]\nREM\n");
  ASSERT_TRUE(parsed);
  ASSERT_TRUE(parsed->header);
  EXPECT_EQ(parsed->header->path, "src/a#b.rs");
  EXPECT_EQ(parsed->header->tag, "92A2");
}

TEST(ParseOps, Refused) {
  const Refused cases[] = {
      {"reversed range", "CUT 3.=2", "EDIT_RANGE_INVALID", "reversed range 3.=2"},
      {"missing colon before rows", "PUT 2.=2\n+TWO\n", kBad,
       "PUT header `PUT 2.=2` is missing a trailing `:` before + body rows; use `PUT 2.=2:`"},
      {"missing colon, blank line, row", "PUT >5\n\n+x", kBad,
       "PUT header `PUT >5` is missing a trailing `:` before + body rows; use `PUT >5:`"},
      {"colon, blank line, row", "PUT >5:\n\n+x", kBad,
       "PUT with a colon requires at least one + body row; use CUT to delete"},
      {"colonless PUT without register", "PUT >5\nREM", kBad,
       "PUT without a body must paste a register (`PUT <1 @name`)"},
      {"colonless PUT at the end", "PUT >5", kBad, "PUT without a body must paste a register (`PUT <1 @name`)"},
      {"paste with colon", "PUT >5 @r:\n+x", kBad,
       "a register paste takes no body rows; drop the trailing colon"},
      {"row without header", "\n+x", kBad, "body or context row without a header at op line 2: +x"},
      {"context row after body", "PUT 1.=1:\n+a\n-old", kBad,
       "body or context row without a header at op line 3: -old"},
      {"indented row is a header", "PUT 1.=1:\n+a\n  +b", kBad,
       "unknown operation +b; expected PUT, CUT, REM, or MV"},
      {"lowercase keyword", "put 1.=1:\n+a", kBad, "unknown operation put; expected PUT, CUT, REM, or MV"},
      {"bare colon", ":", kBad, "empty operation header"},
      {"space after the colon", "PUT 2.=2: \n+x", kBad, "line number must be a positive integer, got 2:"},
      {"REM with colon", "REM:", kBad, "REM takes no body; drop the colon"},
      {"REM with argument", "REM now", kBad, "REM takes no arguments"},
      {"CUT with colon", "CUT 1.=2:", kBad, "CUT takes no body; drop the colon"},
      {"CUT without locator", "CUT", kBad, "CUT requires a locator"},
      {"PUT without locator", "PUT:", kBad, "PUT requires a locator"},
      {"CUT extra token", "CUT 1.=2 @a b", kBad, "unexpected token in CUT header: CUT 1.=2 @a b"},
      {"PUT extra token", "PUT >1 @a b:\n+x", kBad, "unexpected token in PUT header: PUT >1 @a b:"},
      {"MV with colon", "MV a.txt:", kBad, "MV takes no body; drop the colon"},
      {"MV without dest", "MV   ", kBad, "MV requires a dest path"},
      {"MV empty quotes", "MV \"\"", kBad, "MV dest is empty"},
      {"zero", "CUT 0.=1", kBad, "line number must be a positive integer, got 0"},
      {"leading zero", "PUT <007 @a", kBad, "line number must be a positive integer, got 007"},
      {"sign", "PUT >+3 @a", kBad, "line number must be a positive integer, got +3"},
      {"empty number", "CUT .=3", kBad, "line number must be a positive integer, got "},
      {"too large", "CUT 1.=4294967296", kBad, "line number out of range: 4294967296"},
      {"no range marker", "CUT 1-3", kBad, "invalid locator 1-3; expected N.=M, N*, <N, >N, >$, or >N*"},
      {"register without @", "CUT 1.=2 blk", kBad, "register must start with @, got blk"},
      {"register too long", "PUT <1 @abcdefghijklmnopqrstuvwxyz_-01234", kBad,
       "invalid register name @abcdefghijklmnopqrstuvwxyz_-01234"},
      {"register with a dot", "PUT <1 @a.b", kBad, "invalid register name @a.b"},
      {"empty text", "", kBad, "ops is empty; supply at least one PUT, CUT, REM, or MV"},
      {"only a view header and blanks", "[a#1234]\n\n  \n", kBad,
       "ops is empty; supply at least one PUT, CUT, REM, or MV"},
  };
  for (const auto& c : cases) check(c);
}

TEST(ParseOps, Limits) {
  auto repeat = [](const std::string& line, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += line;
    return s;
  };
  // The limit is inclusive: 200 operations parse and 201 do not.
  EXPECT_TRUE(parse_ops(repeat("REM\n", 200)));
  auto too_many = parse_ops(repeat("REM\n", 201));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().code, "INVALID_ARGUMENT");
  EXPECT_EQ(too_many.error().message, "ops exceeds 200 operations");
  // A syntax error deep in an over-long list is reported before the count.
  auto syntax = parse_ops(repeat("REM\n", 229) + "BAD\n" + repeat("REM\n", 20));
  // BAD is the 230th operation, well past the 200 allowed, yet its own message must come back, so
  // the count can only be checked once all lines are parsed.
  ASSERT_FALSE(syntax);
  EXPECT_EQ(syntax.error().message, "unknown operation BAD; expected PUT, CUT, REM, or MV");

  // Exactly the byte limit parses; one byte more is refused before any line is read.
  std::string exact = "REM\n" + std::string(kMaxOpsBytes - 4, ' ');
  // 4 bytes of "REM\n" plus 262140 spaces make 262144; the spaces form a blank line and add no
  // operation.
  EXPECT_TRUE(parse_ops(exact));
  // The added + ends a line of spaces, which would otherwise be an unknown operation, so getting
  // the size message shows that the size check comes first.
  auto over = parse_ops(exact + "+");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code, "INVALID_ARGUMENT");
  EXPECT_EQ(over.error().message, "ops payload exceeds 262144 bytes");
}

}  // namespace
}  // namespace host::tools::hashline::parse
