/*
 * Exercises the UTF-8 helpers: validation, decoding, encoding, counting, cutting and trimming. The
 * two validators get the same inputs, first against known answers and then against each other,
 * with the one by sequences as the reference. The later tests work on short literals and also pin
 * what ill-formed input does: decoding turns a cut-short sequence into one replacement character,
 * while trimming stops at it and keeps it.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "core/base/trim.hpp"
#include "core/base/utf8.hpp"

namespace host::base {
namespace {

// The validator this machine uses and the one by sequences, which machines without AVX2 use.
const struct {
  const char* name;
  bool (*valid)(std::string_view);
} kValidators[] = {{"in use", is_valid_utf8}, {"by sequences", is_valid_utf8_by_sequences}};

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
  for (const auto& v : kValidators)
    for (const auto& c : cases) EXPECT_EQ(v.valid(c.text), c.valid) << v.name << " " << c.text;
}

TEST(Utf8, LongAsciiTextIsJudgedAtEveryOffset) {
  // Long ASCII runs are skipped in blocks: a sequence at any offset of any block still counts.
  const std::string ascii(200, 'a');
  for (const auto& v : kValidators) {
    EXPECT_TRUE(v.valid(ascii)) << v.name;
    for (std::size_t at = 0; at < ascii.size(); ++at) {
      std::string bad = ascii, cut = ascii, good = ascii;
      bad[at] = '\xFF';
      // A two-byte lead followed by 'a', or by nothing at the last offset, so a sequence cut by
      // the end of the text is covered too.
      cut[at] = '\xC3';
      // One byte becomes three, so the text grows to 202 bytes and the rest moves by two.
      good.replace(at, 1, "\xE2\x82\xAC");
      EXPECT_FALSE(v.valid(bad)) << v.name << " " << at;
      EXPECT_FALSE(v.valid(cut)) << v.name << " " << at;
      EXPECT_TRUE(v.valid(good)) << v.name << " " << at;
    }
  }
}

TEST(Utf8, DenseTextIsJudgedAtEveryOffset) {
  // Sequences of every length, so some run across a block's end: one byte changed anywhere,
  // or the text cut anywhere inside a sequence, makes it ill-formed.
  std::string text;
  while (text.size() < 300) text += "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
  for (const auto& v : kValidators) {
    ASSERT_TRUE(v.valid(text)) << v.name;
    for (std::size_t at = 0; at < text.size(); ++at) {
      std::string changed = text;
      const bool ascii = static_cast<unsigned char>(text[at]) < 0x80;
      // An ASCII byte turns into a stray continuation byte. A byte of a sequence turns into 'a',
      // which either leaves the lead short of a continuation or, if the lead itself is replaced,
      // leaves its continuations stray.
      changed[at] = ascii ? '\x80' : 'a';
      EXPECT_FALSE(v.valid(changed)) << v.name << " " << at;
      // Cutting before a continuation byte (10xxxxxx) breaks both halves: between C3 and A9 the
      // head ends in a bare lead and the tail starts with a stray byte. At any other offset both
      // halves stay well formed.
      const bool boundary = ascii || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
      EXPECT_EQ(v.valid(std::string_view(text).substr(0, at)), boundary) << v.name << " " << at;
      EXPECT_EQ(v.valid(std::string_view(text).substr(at)), boundary) << v.name << " " << at;
    }
  }
}

// Every pair of bytes, and every lead with every second byte before a few thirds and fourths,
// placed where the vector validator's steps meet: it agrees with the one by sequences.
TEST(Utf8, TheValidatorsAgreeOnEveryShortForm) {
  const std::size_t offsets[] = {0, 29, 31, 61, 62, 63, 64, 125, 127};
  const unsigned char tails[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2, 0xE0, 0xF0, 0xFF};
  std::size_t checked = 0, disagreed = 0;
  // Takes the text by value, because it is shortened below while the caller goes on changing its
  // own buffer.
  auto judge = [&](std::string text) {
    ++checked;
    // The count goes up only on a disagreement, and just the first five are printed, so a broken
    // validator can't flood the output. The total is checked at the end.
    if (is_valid_utf8(text) != is_valid_utf8_by_sequences(text) && ++disagreed <= 5) ADD_FAILURE() << testing::PrintToString(text);
    if (text.size() > 64) {
      // Drops the padding after the sequence: with E2 82 at offset 62, the 192 bytes shrink to 64
      // and the text ends inside the sequence. If both bytes are 'a' themselves, nothing else is
      // found, npos + 1 wraps to 0 and the empty text is judged.
      text.resize(text.find_last_not_of('a') + 1);  // the same ending at the text's end
      ++checked;
      if (is_valid_utf8(text) != is_valid_utf8_by_sequences(text) && ++disagreed <= 5) ADD_FAILURE() << testing::PrintToString(text);
    }
  };
  for (std::size_t at : offsets) {
    for (unsigned first = 0; first < 256; ++first) {
      for (unsigned second = 0; second < 256; ++second) {
        std::string text(192, 'a');
        text[at] = static_cast<char>(first);
        text[at + 1] = static_cast<char>(second);
        judge(text);
        // Leads below E0 take at most one continuation byte, so a third byte adds nothing;
        // likewise leads below F0 need no fourth.
        if (first < 0xE0) continue;
        for (unsigned char third : tails) {
          text[at + 2] = static_cast<char>(third);
          judge(text);
          if (first < 0xF0) continue;
          for (unsigned char fourth : {0x41, 0x80, 0xBF, 0xC0}) {
            text[at + 3] = static_cast<char>(fourth);
            judge(text);
          }
          // Puts the padding back, so that the next third byte is first judged without the last
          // fourth byte behind it.
          text[at + 3] = 'a';
        }
      }
    }
  }
  EXPECT_EQ(disagreed, 0u) << "of " << checked;
}

TEST(Utf8, TheValidatorsAgreeOnRandomTexts) {
  // Texts strung from well-formed pieces with now and then a stray or cut byte.
  const std::string pieces[] = {"a", "text ", "\xC3\xA9", "\xE2\x80\x94", "\xF0\x9F\x98\x80", "\xED\x9F\xBF",
                                "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF", "\x80", "\xC3", "\xE2\x80", "\xFF", "\xC0\x80"};
  // A fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 random(7);
  std::size_t valid = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string text;
    const std::size_t length = random() % 300;
    while (text.size() < length) {
      const std::size_t pick = random() % 100;
      // The first eight pieces are well formed and the rest are not. About three picks in a
      // hundred take an ill-formed one, few enough that many texts stay valid.
      text += pick < 97 ? pieces[pick % 8] : pieces[8 + pick % 5];
    }
    const bool by_sequences = is_valid_utf8_by_sequences(text);
    valid += by_sequences;
    ASSERT_EQ(is_valid_utf8(text), by_sequences) << testing::PrintToString(text);
  }
  // Both outcomes occur often enough to mean something.
  EXPECT_GT(valid, 2000u);
  EXPECT_LT(valid, 18000u);
}

TEST(Utf8, NextCodePointReplacesTheMaximalIllFormedPrefix) {
  // The literal is split because a hex escape would otherwise take the 'a' as another digit. The
  // three bytes begin a four-byte sequence that is never finished; they give one U+FFFD and pos
  // moves past all of them.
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
  // U+200B, U+FEFF and U+180E are invisible but don't have the White_Space property, so they must
  // not be trimmed.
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

// A byte order mark is not white space, so trimming it as well takes a test of its own.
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
  // The set works on ASCII bytes only: the no-break space C2 A0 stays, and with " \t" as the set
  // the line end stops the trim from the right, so the blank before it stays too.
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
  // The é fills bytes 1 and 2, so two characters take 3 bytes, while a cut at byte 2 would fall
  // inside it and moves back to 1. Counts and limits past the end give the whole text.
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
  // E0 can't be followed by 80, as that form would be overlong, so the two bytes don't form one
  // unit and each gets its own U+FFFD.
  EXPECT_EQ(path_text("\xE0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(Utf8, AppendsEveryEncodingLength) {
  std::string out;
  for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_utf8(out, c);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

}  // namespace
}  // namespace host::base
