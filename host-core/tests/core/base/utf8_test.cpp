#include <gtest/gtest.h>

#include <string>

#include "core/base/trim.hpp"
#include "core/base/utf8.hpp"

namespace host::base {
namespace {

TEST(Utf8, ValidatesWellFormedSequencesOnly) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"", true},
      {"plain ascii", true},
      {"\xC3\xA9", true},
      {"\xF0\x9F\x98\x80", true},
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xC0\xAF", false},          // overlong "/"
      {"\xE0\x80\xAF", false},      // overlong three-byte form
      {"\xF4\x90\x80\x80", false},  // past U+10FFFF
      {"\xC3", false},              // cut short
      {"\x80", false},              // stray continuation byte
      {"a\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, LongAsciiTextIsJudgedAtEveryOffset) {
  // Long ASCII runs are skipped in blocks: a sequence at any offset of any block still counts.
  const std::string ascii(200, 'a');
  EXPECT_TRUE(is_valid_utf8(ascii));
  for (std::size_t at = 0; at < ascii.size(); ++at) {
    std::string bad = ascii, cut = ascii, good = ascii;
    bad[at] = '\xFF';
    cut[at] = '\xC3';
    good.replace(at, 1, "\xE2\x82\xAC");
    EXPECT_FALSE(is_valid_utf8(bad)) << at;
    EXPECT_FALSE(is_valid_utf8(cut)) << at;
    EXPECT_TRUE(is_valid_utf8(good)) << at;
  }
}

TEST(Utf8, DenseTextIsJudgedAtEveryOffset) {
  // Sequences of every length, so some run across a block's end: one byte changed anywhere,
  // or the text cut anywhere inside a sequence, makes it ill-formed.
  std::string text;
  while (text.size() < 300) text += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  ASSERT_TRUE(is_valid_utf8(text));
  for (std::size_t at = 0; at < text.size(); ++at) {
    std::string changed = text;
    const bool ascii = static_cast<unsigned char>(text[at]) < 0x80;
    changed[at] = ascii ? '\x80' : 'a';
    EXPECT_FALSE(is_valid_utf8(changed)) << at;
    const bool boundary = ascii || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
    EXPECT_EQ(is_valid_utf8(std::string_view(text).substr(0, at)), boundary) << at;
    EXPECT_EQ(is_valid_utf8(std::string_view(text).substr(at)), boundary) << at;
  }
}

TEST(Utf8, NextCodePointReplacesTheMaximalIllFormedPrefix) {
  std::string text = "\xF0\x9F\x98" "a";
  std::size_t pos = 0;
  bool invalid = false;
  EXPECT_EQ(next_code_point(text, pos, &invalid), U'\uFFFD');
  EXPECT_TRUE(invalid);
  EXPECT_EQ(pos, 3u);
  EXPECT_EQ(next_code_point(text, pos), U'a');
}

TEST(Utf8, WhiteSpaceIsTheUnicodeSet) {
  for (char32_t c : {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00A0', U'\u1680', U'\u2000', U'\u200A',
                     U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
    EXPECT_TRUE(is_white_space(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E', U'\uFFFD'}) EXPECT_FALSE(is_white_space(c));
}

TEST(Utf8, TrimsUnicodeWhiteSpaceOnlyAtTheEnds) {
  struct Case {
    std::string in;
    std::string out;
  };
  for (const auto& c : {Case{" \t{}\r\n", "{}"}, Case{"\xc2\x85{ }\xe2\x80\xa8", "{ }"},
                        Case{"\xe2\x80\x8b{}", "\xe2\x80\x8b{}"}, Case{"\xff{}\xff", "\xff{}\xff"},
                        Case{"\xe3\x80\x80", ""}, Case{"", ""}}) {
    EXPECT_EQ(trim(c.in), c.out);
  }
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
}

bool white_space_or_bom(char32_t c) { return is_white_space(c) || c == 0xFEFF; }

TEST(Utf8, TrimsByACodePointTestOrAnAsciiSet) {
  EXPECT_EQ(trim_end_if(trim_start_if("\xef\xbb\xbf a\xef\xbb\xbf\xc2\xa0", white_space_or_bom), white_space_or_bom), "a");
  // A cut-off character at either end stops the trim like any other ill-formed byte.
  EXPECT_EQ(trim_end_if("a \xe2\x80", white_space_or_bom), "a \xe2\x80");
  struct Case {
    std::string in;
    std::string set;
    std::string start;
    std::string end;
  };
  for (const auto& c : {Case{" \t\va\f\r\n", std::string(kAsciiSpace), "a\f\r\n", " \t\va"},
                        Case{"\xc2\xa0" "a\xc2\xa0", std::string(kAsciiSpace), "\xc2\xa0" "a\xc2\xa0", "\xc2\xa0" "a\xc2\xa0"},
                        Case{"\t x \r\n", " \t", "x \r\n", "\t x \r\n"}, Case{"   ", " ", "", ""},
                        Case{"", " ", "", ""}}) {
    EXPECT_EQ(trim_ascii_start(c.in, c.set), c.start) << c.in;
    EXPECT_EQ(trim_ascii_end(c.in, c.set), c.end) << c.in;
    EXPECT_EQ(trim_ascii(c.in, c.set), trim_ascii_end(trim_ascii_start(c.in, c.set), c.set));
  }
}

TEST(Utf8, CutsNeverSplitACharacter) {
  const std::string text = "a\xC3\xA9" "b";
  EXPECT_EQ(count_chars(text), 3u);
  EXPECT_EQ(prefix_bytes(text, 2), 3u);
  EXPECT_EQ(prefix_bytes(text, 9), text.size());
  EXPECT_EQ(cut_at_boundary(text, 2), "a");
  EXPECT_EQ(cut_at_boundary(text, 3), "a\xC3\xA9");
  EXPECT_EQ(cut_at_boundary(text, 9), text);
}

TEST(Utf8, PathTextReplacesEachIllFormedByte) {
  EXPECT_EQ(path_text("a\xFF" "b"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(path_text("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(path_text("\xE0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, AppendsEveryEncodingLength) {
  std::string out;
  for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, c);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace host::base
