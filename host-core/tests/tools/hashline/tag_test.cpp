#include <gtest/gtest.h>

#include <string>

#include "tools/hashline/tag.hpp"

namespace host::tools::hashline::tag {
namespace {

using namespace std::string_literals;

std::string utf16le(const std::string& ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}
std::string utf16be(const std::string& ascii) {
  std::string out = "\xFE\xFF";
  for (char c : ascii) out += std::string{'\0', c};
  return out;
}

TEST(Decode, Table) {
  struct Case {
    std::string bytes, text;
    bool crlf, bom;
    Encoding enc;
    bool lossy;
  };
  const Case cases[] = {
      {"", "", false, false, Encoding::Utf8, false},
      {"a\nb\n", "a\nb\n", false, false, Encoding::Utf8, false},
      {"\xEF\xBB\xBF" "a\r\nb\r\n", "a\nb\n", true, true, Encoding::Utf8, false},
      // Two CR LF against two lone LF is a tie: LF wins. Three against two: CR LF.
      {"a\r\nb\r\nc\nd\n", "a\nb\nc\nd\n", false, false, Encoding::Utf8, false},
      {"a\r\nb\r\nc\r\nd\ne\n", "a\nb\nc\nd\ne\n", true, false, Encoding::Utf8, false},
      // A lone CR is a line break too, but counts for neither side.
      {"a\rb\r\n", "a\nb\n", true, false, Encoding::Utf8, false},
      {utf16le("hi\r\n"), "hi\n", true, false, Encoding::Utf16Le, false},
      {utf16be("hi\n"), "hi\n", false, false, Encoding::Utf16Be, false},
      // An odd last byte is dropped, an unpaired surrogate becomes U+FFFD; both are lossy.
      {utf16le("hi") + "x", "hi", false, false, Encoding::Utf16Le, true},
      {"\xFF\xFE\x00\xD8" "a\x00"s, "\xEF\xBF\xBD" "a", false, false, Encoding::Utf16Le, true},
      // A surrogate pair is one character.
      {"\xFF\xFE\x3D\xD8\x00\xDE"s, "\xF0\x9F\x98\x80", false, false, Encoding::Utf16Le, false},
      // Invalid UTF-8: each maximal ill-formed piece becomes one U+FFFD.
      {"a\xFF" "b\xE2\x82" "c", "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c", false, false, Encoding::Utf8, true},
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD", false, false, Encoding::Utf8, true},
      // One byte of a mark is not a mark.
      {"\xFF", "\xEF\xBF\xBD", false, false, Encoding::Utf8, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    DecodedText d = decode_text(c.bytes);
    EXPECT_EQ(d.text, c.text);
    EXPECT_EQ(d.crlf, c.crlf);
    EXPECT_EQ(d.utf8_bom, c.bom);
    EXPECT_EQ(d.encoding, c.enc);
    EXPECT_EQ(d.lossy, c.lossy);
  }
}

TEST(Encode, RoundTripsEachForm) {
  const std::string forms[] = {
      "plain\nlines\n", "\xEF\xBB\xBF" "bom\r\ncrlf\r\n", utf16le("le\r\ntext"), utf16be("be\ntext\n"),
      "\xFF\xFE\x3D\xD8\x00\xDE\n\x00"s,  // a character outside the BMP
  };
  for (const auto& bytes : forms) {
    DecodedText d = decode_text(bytes);
    EXPECT_EQ(encode_text(d.text, d.crlf, d.utf8_bom, d.encoding), bytes) << testing::PrintToString(bytes);
  }
  // Mixed endings come back as the dominant kind.
  DecodedText mixed = decode_text("a\r\nb\r\nc\r\nd\ne\n");
  EXPECT_EQ(encode_text(mixed.text, mixed.crlf, false, Encoding::Utf8), "a\r\nb\r\nc\r\nd\r\ne\r\n");
}

TEST(Lines, SplitAndJoin) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
    bool trailing;
  };
  const Case cases[] = {
      {"", {}, false}, {"\n", {""}, true}, {"a", {"a"}, false}, {"a\nb\n", {"a", "b"}, true}, {"a\n\nb", {"a", "", "b"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
    EXPECT_EQ(join_lines(c.lines, c.trailing), c.text);
  }
}

TEST(Tag, KnownValuesAndWhatItIgnores) {
  EXPECT_EQ(compute_tag(""), "B855");
  EXPECT_EQ(compute_tag("abc"), "15AD");
  EXPECT_EQ(compute_tag("one\ntwo\nthree\n"), "92A2");
  EXPECT_EQ(compute_tag("one\nTWO\nthree\n"), "1139");
  // Trailing blanks and CR do not count; leading ones and the final newline do.
  EXPECT_EQ(compute_tag("a \t\n"), compute_tag("a\n"));
  EXPECT_EQ(compute_tag("a\r\nb \n"), compute_tag("a\nb\n"));
  EXPECT_NE(compute_tag("a\n"), compute_tag("a"));
  EXPECT_NE(compute_tag(" a\n"), compute_tag("a\n"));
  // The same text in three encodings has one tag.
  const std::string tags[] = {compute_tag(decode_text(utf16le("x\r\ny\r\n")).text),
                              compute_tag(decode_text("\xEF\xBB\xBFx\ny\n").text),
                              compute_tag(decode_text("x\r\ny\r\n").text)};
  EXPECT_EQ(tags[0], tags[1]);
  EXPECT_EQ(tags[1], tags[2]);
}

TEST(Binary, Table) {
  std::string text4096(4096, 'a');
  std::string thirty(70, 'a');
  thirty += std::string(30, '\x01');  // exactly 30 % control bytes
  struct Case {
    std::string bytes;
    bool binary;
  };
  const Case cases[] = {
      {"", false},
      {"hello\tworld\r\n\x0B\x0C", false},
      {"a\0b"s, true},
      {text4096 + '\0', false},  // the zero lies past the sample
      {thirty, false},
      {thirty.substr(1) + '\x02', true},
      {"\x7F\x80\xFF plain", false},
      {utf16le("text"), false},
      {utf16le("text") + "x", true},                // odd length
      {utf16le("a\0b"s), true},                     // U+0000
      {"\xFF\xFE\x00\xD8"s, true},                  // unpaired surrogate
  };
  for (const auto& c : cases) EXPECT_EQ(is_binary(c.bytes), c.binary) << testing::PrintToString(c.bytes.substr(0, 40));
}

}  // namespace
}  // namespace host::tools::hashline::tag
