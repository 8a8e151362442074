/*
 * Checks the scan of an open file against decoding and splitting the whole text in memory. The
 * shared helper writes each byte string to a temp file and scans it twice, first with a line
 * visitor and then without one. Tag, line count and kept text must agree both times. Two further
 * tests pin when the kept text is given up and when content is refused as binary.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/base/utf8.hpp"
#include "support/temp_dir.hpp"
#include "tools/hashline/text_scan.hpp"
#include "tools/hashline/tag.hpp"

namespace host::tools::hashline {
namespace {

namespace tag = hashline::tag;

// What the visitor collects: the kept part of each line, in order, and how many lines were
// reported as cut.
struct Seen {
  std::vector<std::string> lines;
  std::size_t cut = 0;
};

// The scan of `bytes` against the edit format's whole-text functions.
void expect_same_as_whole(const std::string& bytes, const std::string& name) {
  test::TempDir dir;
  test::write_all(dir / "f", bytes);
  auto file = fs::real().open_read(dir / "f");
  ASSERT_TRUE(file);
  Seen seen;
  ScanOptions options;
  options.max_chars = 100;
  // 1 GiB, far above the largest case, so the text has to be kept and can be compared below.
  options.keep_text = std::size_t(1) << 30;
  options.visit = [&](std::size_t index, std::string_view kept, bool cut) {
    // Indexes count from 0 without gaps: after n collected lines the next index is n.
    EXPECT_EQ(index, seen.lines.size());
    seen.lines.emplace_back(kept);
    seen.cut += cut;
    return true;
  };
  auto scanned = scan_text(**file, options);
  // Two layers: the outer one says the scan ran, the inner one that it gave a result. A refused
  // binary file has the first without the second.
  ASSERT_TRUE(scanned && *scanned) << name;
  const auto decoded = tag::decode_text(bytes);
  const auto lines = tag::split_lines(decoded.text);
  EXPECT_EQ((*scanned)->tag, tag::compute_tag(decoded.text)) << name;
  EXPECT_EQ((*scanned)->lines, lines.size()) << name;
  // The width limit shortens what the visitor gets, not the kept text, which stays whole.
  EXPECT_EQ((*scanned)->text, decoded.text) << name;
  // Must stop here on a mismatch, since the loop below indexes both lists by one count.
  ASSERT_EQ(seen.lines.size(), lines.size()) << name;
  std::size_t cut = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool long_line = base::count_chars(lines[i]) > 100;
    cut += long_line;
    // The limit counts characters while substr counts bytes, so 100 characters are first turned
    // into a byte length.
    EXPECT_EQ(seen.lines[i], long_line ? lines[i].substr(0, base::prefix_bytes(lines[i], 100)) : lines[i]) << name << i;
  }
  EXPECT_EQ(seen.cut, cut) << name;

  // Without a visitor, plain lines are taken a run at a time: the same tag, count and text.
  auto unvisited = fs::real().open_read(dir / "f");
  ASSERT_TRUE(unvisited);
  options.visit = nullptr;
  auto quick = scan_text(**unvisited, options);
  ASSERT_TRUE(quick && *quick) << name;
  EXPECT_EQ((*quick)->tag, (*scanned)->tag) << name;
  EXPECT_EQ((*quick)->lines, lines.size()) << name;
  EXPECT_EQ((*quick)->text, decoded.text) << name;
}

// Plain lines with every kind of line that needs decoding or trimming between them, at
// random places, over several reads.
std::string mixed_lines(unsigned seed, bool ill_formed = true) {
  std::vector<std::string> odd = {"tab\t", "blank ", "crlf\r", "cr\rmid", "\xC3\xA9", "", "  \t ", "\r"};
  // Ten entries leave picks 10 to 15 for plain lines; without the ill-formed two, picks 8 and 9
  // become plain as well.
  if (ill_formed) odd.insert(odd.end(), {"bad\xFF", "cut\xE2\x82"});
  std::mt19937 random(seed);
  std::string out;
  while (out.size() < 300000) {
    const unsigned pick = random() % 16;
    // Plain lines run from 0 to 119 letters, so they fall on both sides of the 100-character
    // limit.
    out += pick < odd.size() ? odd[pick] : std::string(random() % 120, static_cast<char>('a' + pick));
    out += '\n';
  }
  return out;
}

TEST(TextScan, AgreesWithTheWholeTextFunctionsAcrossReadBoundaries) {
  const std::string fill(65535, 'a');  // one byte short of a read
  // The 65535 bytes of fill place the read boundary. In the CRLF case the CR is byte 65536, the
  // last of the first read, and the LF opens the second. With one fill byte less, the four-byte
  // character is split two and two. The UTF-16 case gives its length of 10 because the literal
  // holds NULs.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"empty", ""},
      {"lone LF", "\n"},
      {"no final LF", "a\nb"},
      {"trailing blanks", "abc  \t\nxyz \n  \n"},
      {"CR forms", "a\r\nb\rc\r\r\nd\r"},
      {"BOM", "\xEF\xBB\xBFhi\nthere"},
      {"ill-formed", "x\xE2\x82\ny\xFF\xC3(\n\xF0\x9F\x98"},
      {"CRLF across a read", fill + "\r\nnext\n"},
      {"two bytes across a read", fill + "\xC3\xA9tail\n"},
      {"four bytes across a read", fill.substr(1) + "\xF0\x9F\x98\x80 end"},
      {"blanks across a read", fill + "   \t\n" + std::string(70000, ' ') + "x\n" + std::string(70000, '\t')},
      {"long line", std::string(200000, 'q') + "\nshort\n"},
      {"UTF-16 LE", std::string("\xFF\xFE" "a\0\r\0\n\0b\0", 10)},
      {"plain lines", std::string(70000, 'p') + "\n" + fill + "\n\xC3\xA9\n"},
      {"plain lines then a blank", fill.substr(3) + "ab\nc \n"},
      {"mixed lines", mixed_lines(1)},
      {"mixed lines again", mixed_lines(2)},
      {"mixed lines, all UTF-8", mixed_lines(3, false)},
  };
  for (const auto& [name, bytes] : cases) expect_same_as_whole(bytes, name);
}

// The file's size decides nothing about the kept text: a CRLF text twice the room still fits
// once decoded.
TEST(TextScan, TheSizeHintKeepsWhatTheScanAloneWouldKeep) {
  test::TempDir dir;
  std::string pairs;
  // 2000 bytes that decode to 1000 line feeds, exactly the room given below; the added x makes
  // 1001 and the text is dropped.
  for (int i = 0; i < 1000; ++i) pairs += "\r\n";
  for (const auto& [bytes, kept] : std::vector<std::pair<std::string, bool>>{
           {pairs, true}, {pairs + "x", false}, {std::string(999, 'a'), true}, {std::string(1001, 'a'), false}}) {
    test::write_all(dir / "f", bytes);
    for (const std::size_t hint : {std::size_t{0}, bytes.size()}) {
      auto file = fs::real().open_read(dir / "f");
      ASSERT_TRUE(file);
      ScanOptions options;
      options.keep_text = 1000;
      options.size_hint = hint;
      auto scanned = scan_text(**file, options);
      ASSERT_TRUE(scanned && *scanned);
      EXPECT_EQ((*scanned)->text.has_value(), kept) << bytes.size() << " hint " << hint;
    }
  }
}

TEST(TextScan, BinaryContentIsRefusedFromTheFirstBytesAlone) {
  test::TempDir dir;
  // A NUL past the probe does not make the file binary; one inside it does.
  for (const auto& [bytes, binary] : std::vector<std::pair<std::string, bool>>{
           {std::string(5000, 'a') + std::string(1, '\0'), false},
           {"a" + std::string(1, '\0') + std::string(100000, 'b'), true},
           {std::string("\xFF\xFE" "a", 3), true}}) {
    test::write_all(dir / "f", bytes);
    auto file = fs::real().open_read(dir / "f");
    ASSERT_TRUE(file);
    ScanOptions options;
    options.refuse_binary = true;
    auto scanned = scan_text(**file, options);
    ASSERT_TRUE(scanned);
    // A refusal is an empty result, not an error. The NUL at offset 5000 is accepted and the one
    // at offset 1 refused; a UTF-16 mark followed by a single byte is refused too, without any
    // NUL.
    EXPECT_EQ(!*scanned, binary) << bytes.size();
  }
}

}  // namespace
}  // namespace host::tools::hashline
