// String literals written by the host's own writer, checked against nlohmann's: every character
// that must be escaped, at every place within and across the eight-byte runs the writer skips.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/records/json_writer.hpp"

namespace host::records::test {
namespace {

TEST(JsonString, EscapesEverySpecialCharacterWhereverItStands) {
  const std::string specials[] = {"\"", "\\", "\b", "\f", "\n", "\r", "\t", std::string(1, '\0'), "\x01", "\x1f"};
  const std::string plains[] = {" ", "~", "\x7f", "\xc3\xa9", "\xe2\x82\xac"};  // no escape, ASCII or not
  for (std::size_t length = 0; length <= 24; ++length) {
    for (const auto& plain : plains) {
      std::string filler;
      while (filler.size() < length) filler += plain;
      for (const auto& special : specials) {
        for (std::size_t at = 0; at <= filler.size(); ++at) {
          // Only places between whole characters.
          if (at < filler.size() && (static_cast<unsigned char>(filler[at]) & 0xC0) == 0x80) continue;
          const std::string text = filler.substr(0, at) + special + filler.substr(at);
          std::string out;
          append_json_string(out, text);
          ASSERT_EQ(out, nlohmann::json(text).dump()) << "length " << length << " at " << at;
        }
      }
      std::string out;
      append_json_string(out, filler);
      ASSERT_EQ(out, nlohmann::json(filler).dump()) << "length " << length;
    }
  }
}

// Bytes that are not UTF-8 (a value from a damaged file or a database another program wrote)
// come out as U+FFFD, one for each ill-formed sequence, wherever they stand: the line stays
// JSON text that a strict reader takes, and the size reckoned beforehand is the size written.
TEST(JsonString, WritesBytesThatAreNotUtf8AsReplacementCharacters) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string bytes, text;
  } cases[] = {
      {"f\xFFo", "f" + r + "o"},
      {"\xFF", r},
      {"\x80\x80", r + r},                      // continuations without a lead
      {"\xC0\xAF", r + r},                      // overlong
      {"\xED\xA0\x80", r + r + r},              // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},      // past U+10FFFF
      {"\xE2\x82", r},                          // cut short at the end
      {"\xE2\x82z", r + "z"},
      {"\xF0\x9F\x98" "A\xF0\x9F\x98\x80", r + "A\xF0\x9F\x98\x80"},
      {"\xC3\xA9\xC3", "\xC3\xA9" + r},
      {std::string(13, 'a') + "\xFE" + std::string(13, 'b'), std::string(13, 'a') + r + std::string(13, 'b')},
  };
  for (const auto& k : cases) {
    for (const std::string& around : {std::string(), std::string("\"\n")}) {
      const std::string bytes = around + k.bytes + around;
      std::string out;
      append_json_string(out, bytes);
      ASSERT_EQ(out, nlohmann::json(around + k.text + around).dump()) << testing::PrintToString(bytes);
      EXPECT_EQ(nlohmann::json::parse(out), around + k.text + around);
    }
  }
  // In member names and nested values alike, and sized as written.
  nlohmann::json value = {{"name\xFF", {{"list", {"a\xE2\x82", 1}}}}, {"ok", "\xF0\x9F\x98\x80"}};
  const std::string text = to_json_text(value);
  EXPECT_EQ(text, "{\"name" + r + "\":{\"list\":[\"a" + r + "\",1]},\"ok\":\"\xF0\x9F\x98\x80\"}");
  EXPECT_EQ(json_text_size(value), text.size());
}

}  // namespace
}  // namespace host::records::test
