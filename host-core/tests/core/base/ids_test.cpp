#include <gtest/gtest.h>

#include <regex>

#include "core/base/ids.hpp"

namespace host::base {
namespace {

// Both forms are version 4, variant 10xx, lower-case hex in 8-4-4-4-12, and not repeated.
TEST(Ids, RandomUuidsAreVersion4InTheHyphenatedForm) {
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const auto strict = try_random_uuid();
  ASSERT_TRUE(strict.has_value());
  for (const std::string& id : {new_random_uuid(), *strict}) EXPECT_TRUE(std::regex_match(id, form)) << id;
  EXPECT_NE(new_random_uuid(), new_random_uuid());
}

}  // namespace
}  // namespace host::base
