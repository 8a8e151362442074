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

}  // namespace
}  // namespace host::records::test
