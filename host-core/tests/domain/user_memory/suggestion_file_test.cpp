/*
 * Feeds suggestion-file texts to records::parse_suggestion_store and checks which are accepted and
 * how a refusal begins. Rows come both as JSON objects and as positional arrays, and both reach
 * the same record. A last parse looks at the values kept from an accepted row.
 */
#include <gtest/gtest.h>

#include "core/records/user_memory.hpp"

namespace host::test {
namespace {

const std::string kFull =
    R"({"id":"i","sessionId":"s","scope":"global","name":"n","content":"c","status":"whatever",)"
    R"("sourceSignature":"sig","createdAt":"t"})";

TEST(SuggestionFile, ReaderAcceptsWhatTheStoreWroteAndMore) {
  struct Case {
    std::string text;
    std::string failure;  // start of the failure text; empty: accepted
  };
  // In a positional row the reported length is the index of the first required value that is
  // absent: two values give 3, since index 2 (turnId) may be missing but index 3 (scope) may not.
  // Thirteen values pass because the last one is optional. 4294967296 is 2^32, one past a 32-bit
  // version.
  const std::vector<Case> cases = {
      {R"({"suggestions":[]})", ""},
      {"{}", ""},
      {R"({"version":1,"suggestions":[)" + kFull + "]}", ""},
      {R"({"version":-1})", "invalid value"},
      {R"({"version":4294967296})", "invalid value"},
      {R"({"suggestions":{}})", "invalid type: map, expected a sequence"},
      {R"({"suggestions":[{"id":"i","sessionId":"s","scope":"global","name":"n","content":"c","status":"x","createdAt":"t"}]})",
       "missing field `sourceSignature`"},
      {R"({"suggestions":[["i","s",null,"global",null,"n","c",null,null,"x","sig",null]]})",
       "invalid length 12, expected struct MemorySuggestion with 14 elements"},
      {R"({"suggestions":[["i","s",null,"global",null,"n","c",null,null,"x","sig",null,"t"]]})", ""},
      {R"({"suggestions":[["i","s"]]})", "invalid length 3, expected struct MemorySuggestion with 14 elements"},
      {R"({"suggestions":[["i","s",null,"global",null,"n","c",null,null,"x","sig",null,"t",null,1]]})", "trailing"},
      {"{} }", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto got = records::parse_suggestion_store(c.text);
    if (c.failure.empty()) {
      EXPECT_TRUE(got) << c.text << ": " << got.error();
    } else {
      ASSERT_FALSE(got) << c.text;
      EXPECT_TRUE(got.error().starts_with(c.failure)) << c.text << " -> " << got.error();
    }
  }
  auto kept = records::parse_suggestion_store(R"({"suggestions":[)" + kFull + "]}");
  ASSERT_TRUE(kept);
  // An absent version reads as 0, and an unknown status is kept as written.
  EXPECT_EQ(kept->version, 0u);
  ASSERT_EQ(kept->suggestions.size(), 1u);
  EXPECT_EQ(kept->suggestions[0].status, "whatever");
  EXPECT_FALSE(kept->suggestions[0].turnId);
}

}  // namespace
}  // namespace host::test
