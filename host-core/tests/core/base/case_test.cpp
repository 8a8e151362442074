#include <gtest/gtest.h>

#include <string>

#include "core/base/case.hpp"

namespace host::base {
namespace {

TEST(Case, FullLowerCaseOfAsciiAndOtherText) {
  struct Case {
    std::string text, lower;
  };
  const Case cases[] = {
      {"", ""},
      {"Skill 7: Read-Me_NOW ~@[`{", "skill 7: read-me_now ~@[`{"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},     // ÉTÉ
      {"A\xC3\x89", "a\xC3\xA9"},                     // one letter past ASCII takes the full rules
      {"\xC4\xB0x", "i\xCC\x87x"},                    // İ becomes i and a combining dot
      {"\xE1\xBA\x9E", "\xC3\x9F"},                   // capital sharp s
      {std::string("A\0B", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(lower_full(c.text), c.lower) << c.text;
}

}  // namespace
}  // namespace host::base
