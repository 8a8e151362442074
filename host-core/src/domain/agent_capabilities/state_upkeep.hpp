#pragma once
// Which stored entries leave a state map: the stale ones of a listed folder, or those of one
// capability that moved or went away. A key that does not read back always leaves.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "domain/agent_capabilities/project_path.hpp"

namespace host::agent_capabilities {

struct StaleEntryRequest {
  std::string_view kind;
  CapabilityLevel level;
  const std::optional<std::string>& project;
  const std::set<std::string>& present;
};

struct SingleEntryRequest {
  std::string_view kind;
  CapabilityLevel level;
  std::string_view id;
  const std::optional<std::string>& project;
};

bool matches_stale(std::string_view key_text, const StaleEntryRequest& request);
bool matches_single(std::string_view key_text, const SingleEntryRequest& request);

// Removes every entry `matches` accepts; returns how many went.
template <typename V, typename Pred>
std::size_t remove_matching(std::map<std::string, V>& values, Pred matches) {
  std::size_t removed = 0;
  for (auto it = values.begin(); it != values.end();) {
    if (matches(it->first)) {
      it = values.erase(it);
      ++removed;
    } else {
      ++it;
    }
  }
  return removed;
}

}  // namespace host::agent_capabilities
