// The walks that keep only the keys that travel.
#include "fixture.hpp"

#include "services/config_sync/domains_capture/key_filters.hpp"

namespace host::config_sync::engine::test {
namespace {

// Each filter returns a walk, and drain runs it to the end so that the object is fully filtered
// before the comparison.
TEST(KeyFilters, PreferencesAndPluginSummaries) {
  // Keys match whole and by case: "Theme" and "themeMode" both fall although "theme" stays.
  json prefs = {{"theme", "dark"}, {"Theme", 1}, {"themeMode", 2}, {"keybindings", {{"a", {1}}}}};
  domains_capture::retain_portable_preference_keys(*prefs.get_ptr<json::object_t*>()).drain();
  EXPECT_EQ(prefs, (json{{"theme", "dark"}, {"keybindings", {{"a", {1}}}}}));
  json none = {{"window", 1}};
  domains_capture::retain_portable_preference_keys(*none.get_ptr<json::object_t*>()).drain();
  EXPECT_EQ(none, json::object());

  // The key alone decides, not the value: "author" stays even though it is null.
  json summary = {{"id", "p"}, {"enabled", true}, {"scope", "user"}, {"permissions", {1}}, {"author", nullptr}};
  domains_capture::retain_plugin_intent_keys(*summary.get_ptr<json::object_t*>()).drain();
  EXPECT_EQ(summary, (json{{"id", "p"}, {"author", nullptr}}));
}

TEST(KeyFilters, UnlistedEntries) {
  // Entries whose key is not referenced come out in key order, "a" then "c", and leave the map.
  // "zzz" names no entry and changes nothing.
  std::map<std::string, int> resources{{"c", 3}, {"a", 1}, {"b", 2}};
  const std::set<std::string> referenced{"b", "zzz"};
  auto walk = extract_unlisted_entries(resources, referenced);
  EXPECT_EQ(walk.next()->first, "a");
  EXPECT_EQ(walk.next()->first, "c");
  EXPECT_FALSE(walk.next());
  EXPECT_EQ(resources, (std::map<std::string, int>{{"b", 2}}));
  // With nothing referenced, the remaining "b" is taken out as well.
  extract_unlisted_entries(resources, {}).drain();
  EXPECT_TRUE(resources.empty());
}

}  // namespace
}  // namespace host::config_sync::engine::test
