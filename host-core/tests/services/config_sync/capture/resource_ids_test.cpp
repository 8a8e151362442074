// A batch of contents, however many threads hash it and whether they arrive as the caller's
// views or as texts handed over with the content's place in them, gives each content its own
// id and bytes, in the batch's order.
#include <gtest/gtest.h>

#include "services/config_sync/crypto/sealed.hpp"
#include "services/config_sync/domains_capture/resource_ids.hpp"

namespace host::config_sync::domains_capture::test {
namespace {

std::string text(std::size_t size, char seed) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>(seed + i * 31 % 251);
  return out;
}

TEST(ResourceIds, ABatchGivesEachContentItsOwnIdInOrder) {
  crypto::Key key{};
  key[0] = 7;
  struct Case {
    const char* name;
    std::vector<std::string> contents;
  };
  std::vector<std::string> mixed;  // several MiB of uneven sizes, enough for every thread
  for (int i = 0; i < 90; ++i) mixed.push_back(text(static_cast<std::size_t>(i % 9) * 17'000 + i, char('a' + i % 26)));
  mixed.insert(mixed.begin() + 40, mixed[3]);  // a repeat keeps its place and id
  mixed.push_back("");
  const Case cases[] = {
      {"none", {}},
      {"one small", {"body"}},
      {"one large", {text(3 << 20, 'x')}},
      {"two large and a small", {text(1 << 20, 'p'), "s", text(1 << 20, 'q')}},
      {"many mixed", mixed},
  };
  for (const auto& c : cases) {
    const std::vector<std::string_view> views(c.contents.begin(), c.contents.end());
    const auto hashed = hash_contents(key, views);
    ASSERT_EQ(hashed.size(), c.contents.size()) << c.name;
    for (std::size_t i = 0; i < hashed.size(); ++i) {
      EXPECT_EQ(hashed[i].id, crypto::derive_resource_id(key, c.contents[i])) << c.name << " #" << i;
      EXPECT_EQ(std::string(hashed[i].bytes.begin(), hashed[i].bytes.end()), c.contents[i]) << c.name << " #" << i;
    }

    // Handed over inside a larger text, as a skill body within its document; the places
    // answered are the order of adding, and every other content is added whole.
    ResourceHasher hasher(key);
    for (std::size_t i = 0; i < c.contents.size(); ++i) {
      const std::size_t place = i % 2 ? hasher.add(std::string(c.contents[i]))
                                      : hasher.add("---\nname: x\n---\n" + c.contents[i] + "\n", 16, c.contents[i].size());
      EXPECT_EQ(place, i) << c.name;
    }
    const auto handed = hasher.finish();
    ASSERT_EQ(handed.size(), c.contents.size()) << c.name;
    for (std::size_t i = 0; i < handed.size(); ++i) {
      EXPECT_EQ(handed[i].id, hashed[i].id) << c.name << " handed #" << i;
      EXPECT_EQ(handed[i].bytes, hashed[i].bytes) << c.name << " handed #" << i;
    }
  }
}

TEST(ResourceIds, ABatchGivenUpStopsItsHelpers) {
  crypto::Key key{};
  ResourceHasher hasher(key);
  for (int i = 0; i < 64; ++i) hasher.add(text(64 * 1024, char('a' + i % 26)));
  // Leaving without finish() joins the helpers; a helper left waiting would hang here.
}

}  // namespace
}  // namespace host::config_sync::domains_capture::test
