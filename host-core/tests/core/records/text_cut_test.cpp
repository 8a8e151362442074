// Cutting by characters, and the order of synchronised entities.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/records/text_cut.hpp"

namespace host::records {
namespace {

// The count is in characters, so 3 copies six bytes here: two letters and the whole four-byte one.
// A count past the end, such as 99, yields the full text.
TEST(PushFirstChars, NeverSplitsACharacter) {
  const std::string text = "ab\xf0\x9f\x98\x80" "c";  // two letters, a four-byte character, a letter
  const std::pair<std::size_t, std::string> cases[] = {
      {0, ""}, {2, "ab"}, {3, "ab\xf0\x9f\x98\x80"}, {4, text}, {99, text},
  };
  for (const auto& [n, expected] : cases) {
    // The starting "x" shows that the call appends to its output and doesn't replace it.
    std::string out = "x";
    push_first_chars(out, text, n);
    EXPECT_EQ(out, "x" + expected) << n;
  }
}

struct Entity {
  std::string domain;
  std::string entityId;
  int tag;
};

TEST(EntityKeyLess, DomainThenIdAndStable) {
  std::vector<Entity> list{{"skills", "a-local", 1}, {"mcp", "z", 2}, {"skills", "a", 3}, {"skills", "a", 4}};
  // Tags 3 and 4 have equal keys, so only a stable sort guarantees their input order. "a" sorts
  // before "a-local", which puts tag 1 last.
  std::stable_sort(list.begin(), list.end(), entity_key_less<Entity>);
  std::vector<int> order;
  for (const auto& e : list) order.push_back(e.tag);
  EXPECT_EQ(order, (std::vector<int>{2, 3, 4, 1}));
}

}  // namespace
}  // namespace host::records
