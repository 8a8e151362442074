#pragma once
// What of a captured preference document or plug-in summary travels: walks that take out
// every member whose name is not listed (pull them to their end to keep only the listed ones).
#include <nlohmann/json.hpp>

#include "services/config_sync/domains/key_filters.hpp"

namespace host::config_sync::domains_capture {

using Members = nlohmann::json::object_t;

inline domains::ExtractWalk<Members> retain_portable_preference_keys(Members& preferences) {
  return {preferences, [](std::string_view k) { return domains::listed(domains::kPortablePreferenceKeys, k); }};
}

inline domains::ExtractWalk<Members> retain_plugin_intent_keys(Members& summary) {
  return {summary, [](std::string_view k) { return domains::listed(domains::kPluginIntentKeys, k); }};
}

}  // namespace host::config_sync::domains_capture
