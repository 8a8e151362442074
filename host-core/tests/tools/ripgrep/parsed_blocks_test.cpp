#include "tools/ripgrep/parsed_blocks.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace host::tools::ripgrep_detail {
namespace {

struct Seen {
  std::string path;
  std::uint64_t line_number;
  LineEvent::Payload payload;
  std::string bytes;
  bool operator==(const Seen&) const = default;
};

// `idle_every`: the output runs dry after every so many lines (0: never).
std::vector<Seen> parse_all(const std::vector<std::string>& lines, unsigned helpers, std::size_t idle_every = 0) {
  std::vector<Seen> seen;
  ParsedBlocks blocks(
      [&](const LineEvent& e) { seen.push_back({std::string(e.path), e.line_number, e.payload, std::string(e.bytes)}); },
      helpers);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    blocks.add(lines[i]);
    if (idle_every && i % idle_every == 0) blocks.deliver_ready();
  }
  blocks.finish();
  return seen;
}

std::string match(const std::string& path, int number, const std::string& lines_member) {
  return R"({"type":"match","data":{"path":{"text":")" + path + R"("},"lines":)" + lines_member +
         R"(,"line_number":)" + std::to_string(number) +
         R"(,"absolute_offset":0,"submatches":[{"match":{"text":"x"},"start":0,"end":1}]}})" + "\n";
}

// Many blocks' worth of output, parsed on helper threads, reaches the callback in the order
// of the lines, the same as parsed on the reading thread alone; other events, lines that are
// not JSON and matches without a path give nothing.
TEST(ParsedBlocks, EventsArriveInOutputOrderWhicheverThreadParsedThem) {
  std::vector<std::string> lines;
  std::vector<Seen> expected;
  using P = LineEvent::Payload;
  for (int i = 0; i < 40000; ++i) {
    const std::string path = "d" + std::to_string(i / 7) + "/f\\\"" + std::to_string(i / 3) + ".txt";
    const std::string shown = "d" + std::to_string(i / 7) + "/f\"" + std::to_string(i / 3) + ".txt";
    switch (i % 6) {
      case 0:
        lines.push_back(R"({"type":"begin","data":{"path":{"text":")" + path + "\"}}}\n");
        lines.push_back(match(path, i, R"({"text":"line )" + std::to_string(i) + R"(\r\n"})"));
        expected.push_back({shown, static_cast<std::uint64_t>(i), P::text, "line " + std::to_string(i)});
        break;
      case 1:
        // Not UTF-8: Base64 bytes, decoded ("\xff\xfe" and a line end).
        lines.push_back(match(path, i, R"({"bytes":"//4K"})"));
        expected.push_back({shown, static_cast<std::uint64_t>(i), P::raw, "\xff\xfe"});
        break;
      case 2:
        lines.push_back("not json at all\n");
        lines.push_back(match("", i, R"({"text":"no path"})"));
        break;
      case 3:
        lines.push_back(match(path, i, R"({"other":1})"));
        expected.push_back({shown, static_cast<std::uint64_t>(i), P::none, ""});
        break;
      case 4:
        lines.push_back("  " + match(path, i, R"({"text":"\u00e9t\u00e9\n"})"));  // trimmed
        expected.push_back({shown, static_cast<std::uint64_t>(i), P::text, "\xc3\xa9t\xc3\xa9"});
        break;
      default:
        lines.push_back(R"({"type":"end","data":{"path":{"text":")" + path + R"("},"binary_offset":null}})" "\n");
        lines.push_back(R"({"type":"context","data":{}})" "\n");
        break;
    }
  }
  // The last line may come without its line end.
  std::string last = match("tail", 7, R"({"text":"end"})");
  last.pop_back();
  lines.push_back(last);
  expected.push_back({"tail", 7, P::text, "end"});

  EXPECT_EQ(parse_all(lines, 0), expected);
  for (int round = 0; round < 3; ++round) EXPECT_EQ(parse_all(lines, 3), expected) << round;
  // Pauses in the output, where the reading thread parses what it has read, change nothing.
  for (const std::size_t every : {1, 97, 5000}) {
    EXPECT_EQ(parse_all(lines, 0, every), expected) << every;
    EXPECT_EQ(parse_all(lines, 3, every), expected) << every;
  }
}

// Output let go of part-way (the call stopped) ends without waiting for what was not parsed.
TEST(ParsedBlocks, AnAbandonedOutputEndsItsHelpers) {
  std::size_t events = 0;
  {
    ParsedBlocks blocks([&](const LineEvent&) { ++events; }, 3);
    const std::string line = match("a", 1, R"({"text":"a"})");
    for (int i = 0; i < 20000; ++i) blocks.add(line);
  }
  EXPECT_LT(events, 20000u);
}

}  // namespace
}  // namespace host::tools::ripgrep_detail
