/*
 * Covers the tagged view in both directions: rendering decoded text as a header with path and tag
 * followed by numbered lines, and recognising that header again to strip it from pasted text.
 * Rendering obeys a line window, a width for each line and a budget for the whole output. The last
 * test tags files named in a tool result and records their matched lines as seen, in the same
 * state that the views use.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/fs/faulty_fs.hpp"
#include "support/temp_dir.hpp"
#include "tools/hashline/result_tags.hpp"
#include "tools/hashline/view.hpp"

namespace host::tools::hashline {
namespace {

// Path and tag are fixed; the tag is printed as given and need not belong to the text.
RenderedView render(const std::string& text, std::size_t offset, std::size_t limit, std::size_t max_chars = 16384,
                    std::size_t budget = 131072) {
  return render_tagged_lines("src/a.txt", tag::decode_text(text), "ABCD", offset, limit, max_chars, budget);
}

TEST(Render, Windows) {
  // The offset is the number of lines to skip, while printed and seen numbers count from 1: offset
  // 1 starts at "2:". A cut line counts as shown but is left out of the seen set.
  struct Case {
    std::string name, text;
    std::size_t offset, limit, max_chars, budget;
    std::string out;
    std::size_t shown, cut;
    std::vector<std::uint32_t> seen;
    bool budget_hit, more;
  };
  // The header brings its own line feed; later ones stand between lines, so the output has none
  // after the last line. In the row that misses its first line, "1:long line" takes 11, and 17 +
  // 11 = 28 exceeds the budget of 20.
  const std::string header = "[src/a.txt#ABCD]\n";
  const Case cases[] = {
      {"empty file", "", 0, 2000, 16384, 131072, header, 0, 0, {}, false, false},
      {"offset past end", "a\nb\n", 5, 2000, 16384, 131072, header, 0, 0, {}, false, false},
      {"whole file", "a\nb\n", 0, 2000, 16384, 131072, header + "1:a\n2:b", 2, 0, {1, 2}, false, false},
      {"limit leaves more", "a\nb\nc", 1, 1, 16384, 131072, header + "2:b", 1, 0, {2}, false, true},
      {"cut line is not seen", "abcd\nxy\n", 0, 10, 3, 131072, header + "1:abc\n2:xy", 2, 1, {2}, false, false},
      {"width counts characters", "\xC3\xA9\xC3\xA9\xC3\xA9\n", 0, 10, 3, 131072, header + "1:\xC3\xA9\xC3\xA9\xC3\xA9", 1,
       0, {1}, false, false},
      // header(17) + "1:a"(3) = 20; "2:b" needs 4 more.
      {"budget exact", "a\nb\n", 0, 10, 16384, 20, header + "1:a", 1, 0, {1}, true, true},
      {"budget allows both", "a\nb\n", 0, 10, 16384, 24, header + "1:a\n2:b", 2, 0, {1, 2}, false, false},
      {"first line over budget", "long line\n", 0, 10, 16384, 20, header, 0, 0, {}, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RenderedView v = render(c.text, c.offset, c.limit, c.max_chars, c.budget);
    EXPECT_EQ(v.text, c.out);
    EXPECT_EQ(v.shown, c.shown);
    EXPECT_EQ(v.cut, c.cut);
    EXPECT_EQ(v.seen.to_vector(), c.seen);
    EXPECT_EQ(v.budget_hit, c.budget_hit);
    EXPECT_EQ(v.more, c.more);
  }
}

TEST(Render, ReadWidthLimitIsInclusive) {
  std::string exact(16384, 'x');
  // Both lines fit the default budget. The first has exactly 16384 characters and stays whole; the
  // y makes the second one longer, so it is cut and not seen.
  RenderedView v = render(exact + "\n" + exact + "y\n", 0, 2000);
  EXPECT_EQ(v.cut, 1u);
  EXPECT_EQ(v.seen.to_vector(), std::vector<std::uint32_t>{1});
}

TEST(ViewHeader, Recognises) {
  struct Case {
    std::string line;
    bool header;
    std::string path, tag;
  };
  // The tag is four hex digits in either case, returned as written, and follows the last #, so a
  // path may itself contain one. A line end after the bracket is accepted, and so is an empty
  // path.
  const Case cases[] = {
      {"[a#b#12ef]", true, "a#b", "12ef"},
      {"[src/main.rs#92A2]\r\n", true, "src/main.rs", "92A2"},
      {"[#0000]", true, "", "0000"},
      {"[x#12345]", false, "", ""},
      {"[x#12G4]", false, "", ""},
      {"[x 12AB]", false, "", ""},
      {"x#12AB]", false, "", ""},
      {"[]", false, "", ""},
  };
  for (const auto& c : cases) {
    auto h = parse_view_header(c.line);
    ASSERT_EQ(h.has_value(), c.header) << c.line;
    if (h) {
      EXPECT_EQ(h->path, c.path);
      EXPECT_EQ(h->tag, c.tag);
    }
  }
}

TEST(StripPastedView, Table) {
  struct Case {
    std::string in, out;
  };
  // A header on the first line turns stripping on. Then one run of digits with its colon is
  // removed from each line that starts so: "1:a: b" becomes "a: b", while "x:bar", ":c" and "2"
  // stay. Without a header even numbered lines are left alone.
  const Case cases[] = {
      {"[a.txt#ABCD]\n12:foo\nx:bar\n", "foo\nx:bar\n"},
      {"[a.txt#ABCD]\n1:a: b\n:c\n2", "a: b\n:c\n2"},
      {"plain\n1:looks numbered\n", "plain\n1:looks numbered\n"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_pasted_view(c.in), c.out) << c.in;
}

TEST(ResultTags, TagsReadableTextFilesAndRecordsMatchedLines) {
  test::TempDir dir;
  test::write_all(dir / "text.txt", "one\ntwo\nthree\n");
  // The length is given because the literal would otherwise end at its NUL.
  test::write_all(dir / "blob.bin", std::string("a\0b", 3));
  auto state = std::make_shared<HashlineViewState>();
  std::optional<ViewContext> ctx = ViewContext{"s1", state};

  // The matched lines come unsorted and with a duplicate; the set below holds 1 and 3 once each.
  auto tagged = tag_result_file(fs::real(), dir / "text.txt", "text.txt", ctx, {3, 1, 3});
  ASSERT_TRUE(tagged);
  EXPECT_EQ(*tagged, std::make_pair(std::string("text.txt"), std::string("92A2")));
  // The view is found under the full path, while the returned pair carries the display name.
  auto seen = lookup_view_by_text(*state, "s1", dir / "text.txt", "one\ntwo\nthree\n");
  ASSERT_TRUE(seen && *seen);
  EXPECT_EQ((*seen)->to_vector(), (std::vector<std::uint32_t>{1, 3}));

  // A binary, a missing and an unreadable file each give no tag.
  EXPECT_FALSE(tag_result_file(fs::real(), dir / "blob.bin", "blob.bin", ctx, {}));
  EXPECT_FALSE(tag_result_file(fs::real(), dir / "missing.txt", "missing.txt", ctx, {}));
  fs::FaultyFilesystem faulty;
  faulty.fail(fs::Op::Read);
  EXPECT_FALSE(tag_result_file(faulty, dir / "text.txt", "text.txt", ctx, {}));
  // Without a session the tag still comes back.
  EXPECT_TRUE(tag_result_file(fs::real(), dir / "text.txt", "text.txt", std::nullopt, {}));

  nlohmann::json result = {{"files", {"text.txt"}}};
  // An empty list adds no field at all, not an empty object.
  insert_tags_field(result, {});
  EXPECT_FALSE(result.contains("tags"));
  insert_tags_field(result, {{"text.txt", "92A2"}});
  EXPECT_EQ(result["tags"], (nlohmann::json{{"text.txt", "92A2"}}));
}

}  // namespace
}  // namespace host::tools::hashline
