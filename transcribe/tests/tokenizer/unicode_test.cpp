// UTF-8 codec, code-point classes, byte alphabet and word splitting.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tokenizer/unicode.hpp"

namespace u = transcribe::unicode;

namespace {

// Spells one code point as UTF-8. encode_utf8 throws std::invalid_argument above U+10FFFF, which
// the refusal test further down relies on when it calls this with 0x110000.
std::string cp(uint32_t c) { return u::encode_utf8(c); }

// Decodes only the first sequence of the bytes and returns the text of the std::invalid_argument
// it raises. Bytes that decode without an error give an empty string, which no expected message
// equals, so such a case fails the comparison. An exception of another type passes through to the
// test.
std::string thrown_message(const std::string& bytes) {
  try {
    size_t pos = 0;
    u::decode_utf8(bytes, pos);
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "";
}

}  // namespace

TEST(UnicodeTable, CoversTheCodeSpaceInSortedRanges) {
  ASSERT_EQ(u::kCategoryRangeCount, 2273u);
  EXPECT_EQ(u::kCategoryRanges[0].start, 0u);
  // The last entry is a sentinel one past U+10FFFF with no flags. Range i runs from its own start
  // to the next entry's start minus one, so without the sentinel the last real range would have no
  // end.
  EXPECT_EQ(u::kCategoryRanges[u::kCategoryRangeCount - 1].start, 0x110000u);
  EXPECT_EQ(u::kCategoryRanges[u::kCategoryRangeCount - 1].flags, 0);
  // Strictly rising starts mean that no range is empty and that the table can be searched by
  // halving. Neighbours must differ in flags, so two adjacent ranges of the same class have to be
  // merged into one.
  for (size_t i = 1; i < u::kCategoryRangeCount; ++i) {
    ASSERT_LT(u::kCategoryRanges[i - 1].start, u::kCategoryRanges[i].start) << i;
    ASSERT_NE(u::kCategoryRanges[i - 1].flags, u::kCategoryRanges[i].flags) << i;
  }
}

TEST(UnicodeFlags, ClassesOfKnownCodePoints) {
  // The expected values are sums of bits: 0x0108 is the separator bit 0x0008 plus the whitespace
  // bit 0x0100, and 0x0180 is the control bit 0x0080 plus the same whitespace bit. Unassigned code
  // points carry a bit of their own, 0x0001, while values past the code space give 0, so the two
  // can be told apart.
  struct Case {
    uint32_t cp;
    uint16_t flags;
  } cases[] = {
      {0x0020, 0x0108},    // space: separator + whitespace
      {0x000A, 0x0180},    // line feed: control + whitespace
      {0x0041, 0x0004},    // A
      {0x0030, 0x0002},    // 0
      {0x0378, 0x0001},    // unassigned
      {0xE000, 0x0080},    // private use
      {0x00A0, 0x0108},    // no-break space
      {0x3000, 0x0108},    // ideographic space
      {0x0085, 0x0180},    // next line
      {0x0301, 0x0010},    // combining acute
      {0x002E, 0x0020},    // full stop
      {0x20AC, 0x0040},    // euro sign
      {0x00B2, 0x0002},    // superscript two (No)
      {0x2168, 0x0002},    // roman numeral nine (Nl)
      {0x4E2D, 0x0004},    // CJK ideograph
      {0xD800, 0x0080},    // surrogate
      {0x1F600, 0x0040},   // emoji, above the flat table
      {0x1D7CE, 0x0002},   // mathematical bold digit zero
      {0x20000, 0x0004},   // CJK extension B
      {0x10FFFF, 0x0001},  // last code point: unassigned
      {0xE0001, 0x0080},   // language tag (Cf)
      {0x110000, 0x0000},  // beyond the code space
      {0xFFFFFFFF, 0x0000},
  };
  for (const auto& c : cases) EXPECT_EQ(u::codepoint_flags(c.cp), c.flags) << std::hex << c.cp;
}

TEST(UnicodeFlags, FlatTableAgreesWithRanges) {
  // The loop stops before the sentinel because each step reads the start of the following entry.
  // For the last real range that gives 0x110000 - 1 = 0x10FFFF.
  for (size_t i = 0; i + 1 < u::kCategoryRangeCount; ++i) {
    uint32_t start = u::kCategoryRanges[i].start;
    uint32_t last = u::kCategoryRanges[i + 1].start - 1;
    for (uint32_t c : {start, last}) {
      // The ranges hold no whitespace bit, but codepoint_flags reports one (0x0108 for a space),
      // so it is cleared before comparing. Checking the first and last code point of a range
      // catches a boundary that is off by one.
      EXPECT_EQ(u::codepoint_flags(c) & ~u::CPT_WHITESPACE, u::kCategoryRanges[i].flags) << std::hex << c;
    }
  }
}

TEST(UnicodeFlags, BuiltOnceUnderConcurrentFirstUse) {
  std::vector<std::thread> threads;
  std::vector<uint16_t> seen(8);
  // The index is captured by value because the loop goes on changing t while the threads run. Each
  // thread writes its own element of a vector sized beforehand, so the writes need no lock, and
  // the joins come before the values are read.
  for (int t = 0; t < 8; ++t) threads.emplace_back([&, t] { seen[t] = u::codepoint_flags(0x0041); });
  for (auto& th : threads) th.join();
  for (uint16_t f : seen) EXPECT_EQ(f, u::CPT_LETTER);
}

TEST(Utf8, EncodesEachLengthAndRefusesBeyondRange) {
  EXPECT_EQ(cp(0x41), "A");
  // U+07FF is the largest code point that fits in two bytes. The next line needs three: 0x20AC
  // splits into the bits 0010, 000010 and 101100, which give E2, 82 and AC.
  EXPECT_EQ(cp(0x7FF), "\xDF\xBF");
  EXPECT_EQ(cp(0x20AC), "\xE2\x82\xAC");
  EXPECT_EQ(cp(0xD800), "\xED\xA0\x80");  // surrogates pass through
  EXPECT_EQ(cp(0x10FFFF), "\xF4\x8F\xBF\xBF");
  try {
    cp(0x110000);
    // Reached only when the call above did not throw. FAIL records a fatal failure and returns
    // from the test; it is not an exception, so the handler below does not swallow it.
    FAIL();
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "transcribe::unicode: codepoint out of range");
  }
}

TEST(Utf8, DecodeMalformedSequences) {
  // A wrong continuation byte (C3 28) and a cut-off sequence (C3 alone) give the same message,
  // which names the length promised by the lead byte. A continuation byte in first place and the
  // five-byte lead F8 are refused as lead bytes.
  struct Case {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"\xC3\x28", "transcribe::unicode: malformed UTF-8 (2-byte)"},
      {"\xC3", "transcribe::unicode: malformed UTF-8 (2-byte)"},
      {"\xE2\x82", "transcribe::unicode: malformed UTF-8 (3-byte)"},
      {"\xF0\x9F\x98\x41", "transcribe::unicode: malformed UTF-8 (4-byte)"},
      {"\x80", "transcribe::unicode: malformed UTF-8 lead byte"},
      {"\xF8\x80\x80\x80\x80", "transcribe::unicode: malformed UTF-8 lead byte"},
      {"\xFF", "transcribe::unicode: malformed UTF-8 lead byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(thrown_message(c.bytes), c.message);
}

TEST(Utf8, DecodeAcceptsOverlongAndAdvances) {
  // Seven bytes in three sequences: C0 80 is an overlong spelling of U+0000, then come a four-byte
  // emoji and "z". The position therefore moves from 0 to 2 to 6. Decoding C0 80 to 0 shows that
  // the shortest form is not enforced.
  std::string text = std::string("\xC0\x80", 2) + "\xF0\x9F\x98\x80" + "z";
  size_t pos = 0;
  EXPECT_EQ(u::decode_utf8(text, pos), 0u);
  EXPECT_EQ(pos, 2u);
  EXPECT_EQ(u::decode_utf8(text, pos), 0x1F600u);
  EXPECT_EQ(pos, 6u);
  EXPECT_EQ(u::to_codepoints("a\xC3\xA9"), (std::vector<uint32_t>{'a', 0xE9}));
  EXPECT_TRUE(u::to_codepoints("").empty());
  EXPECT_EQ(u::utf8_len(0x41), 1);
  // A continuation byte counts as length 1 here, although decode_utf8 throws when a sequence
  // starts with one. utf8_len looks at a single byte and does not validate.
  EXPECT_EQ(u::utf8_len(0x80), 1);
  EXPECT_EQ(u::utf8_len(0xC3), 2);
  EXPECT_EQ(u::utf8_len(0xE2), 3);
  EXPECT_EQ(u::utf8_len(0xF0), 4);
  EXPECT_EQ(u::ascii_tolower('Q'), static_cast<uint32_t>('q'));
  EXPECT_EQ(u::ascii_tolower(0xC9), 0xC9u);  // only A-Z
}

// Printable bytes keep their own code point; the other 68 are numbered upwards from U+0100 in byte
// order. Bytes 00 to 20 take U+0100 to U+0120, bytes 7F to A0 take U+0121 to U+0142, and AD takes
// the last one, U+0143.
TEST(ByteAlphabet, MapsEveryByteAndBack) {
  EXPECT_EQ(u::byte_to_unicode(0x20), cp(0x120));
  EXPECT_EQ(u::byte_to_unicode(0x0A), cp(0x10A));
  EXPECT_EQ(u::byte_to_unicode(0x41), "A");
  EXPECT_EQ(u::byte_to_unicode(0xAD), cp(0x143));
  EXPECT_EQ(u::byte_to_unicode(0x00), cp(0x100));
  EXPECT_EQ(u::byte_to_unicode(0xFF), cp(0xFF));
  // The round trip over all 256 bytes shows that no two bytes share a spelling, so a token's text
  // can be turned back into its exact bytes.
  for (int b = 0; b < 256; ++b) EXPECT_EQ(u::unicode_to_byte(u::byte_to_unicode(static_cast<uint8_t>(b))), b);
  // U+0144 is the first code point after the alphabet. Bad input is reported as -1 and not by an
  // exception, even for the truncated C3 that makes decode_utf8 throw.
  EXPECT_EQ(u::unicode_to_byte(cp(0x144)), -1);
  EXPECT_EQ(u::unicode_to_byte("AB"), -1);
  EXPECT_EQ(u::unicode_to_byte(""), -1);
  EXPECT_EQ(u::unicode_to_byte("\xC3"), -1);
  EXPECT_EQ(u::unicode_to_byte(" "), -1);  // a space is spelled U+0120
}

TEST(Pretokenize, SplitsByRuleSet) {
  using R = u::PreRules;
  // The rule sets differ in how they cut "I'M 2024". Gpt2 knows contractions in lower case only
  // and takes a whole number with the space before it; Qwen2 cuts digits one by one, Granite in
  // groups of up to three. In a run of spaces the last one joins the following word, while
  // trailing spaces stay together.
  struct Case {
    R rules;
    std::string text;
    std::vector<std::string> words;
  } cases[] = {
      {R::Qwen2, "I'M 2024", {"I", "'M", " ", "2", "0", "2", "4"}},
      {R::Granite, "I'M 2024", {"I", "'M", " ", "202", "4"}},
      {R::Gpt2, "I'M 2024", {"I", "'", "M", " 2024"}},
      {R::Gpt2, "a  b", {"a", " ", " b"}},
      {R::Qwen2, "a  b", {"a", " ", " b"}},
      {R::Granite, "a  b", {"a", " ", " b"}},
      {R::Qwen2, "a \n\n b", {"a", " \n\n", " b"}},
      {R::Gpt2, "it's they're", {"it", "'s", " they", "'re"}},
      {R::Qwen2, "IT'S", {"IT", "'S"}},
      {R::Gpt2, "hello, world!!", {"hello", ",", " world", "!!"}},
      {R::Qwen2, "hello, world!!\n", {"hello", ",", " world", "!!\n"}},
      {R::Qwen2, " ...x", {" ...", "x"}},
      {R::Gpt2, "end  ", {"end", "  "}},
      {R::Gpt2, "caf\xC3\xA9 12", {"caf\xC3\xA9", " 12"}},
      {R::Qwen2, "\xE4\xBD\xA0\xE5\xA5\xBD", {"\xE4\xBD\xA0\xE5\xA5\xBD"}},
      {R::Gpt2, "", {}},
  };
  for (const auto& c : cases) {
    std::vector<uint32_t> cps = u::to_codepoints(c.text);
    std::vector<std::string> got;
    // The pairs are half-open ranges of code point indices, not byte offsets, so each word is
    // encoded again for the comparison. In "café" the last letter is one index but two bytes.
    for (auto [b, e] : u::split_words(cps, c.rules)) {
      std::string w;
      for (size_t i = b; i < e; ++i) w += cp(cps[i]);
      got.push_back(w);
    }
    EXPECT_EQ(got, c.words) << "text: \"" << c.text << "\" rules " << static_cast<int>(c.rules);
  }
}

TEST(Pretokenize, ByteLevelWordsSpellEveryByte) {
  EXPECT_EQ(u::pretokenize_byte_level("a b", u::PreRules::Gpt2),
            (std::vector<std::string>{"a", cp(0x120) + "b"}));
  // The alphabet works on bytes, not characters: the two bytes of "é" become the two code points
  // U+00C3 and U+00A9, still within one word.
  EXPECT_EQ(u::pretokenize_byte_level("\xC3\xA9", u::PreRules::Qwen2),
            (std::vector<std::string>{cp(0xC3) + cp(0xA9)}));
  // The raw variant splits the same way but keeps the text as it is, so the space stays a space.
  // Malformed UTF-8 is refused with an exception.
  EXPECT_EQ(u::pretokenize_gpt2_raw("a b"), (std::vector<std::string>{"a", " b"}));
  EXPECT_THROW(u::pretokenize_gpt2_raw("\xC3("), std::invalid_argument);
}
