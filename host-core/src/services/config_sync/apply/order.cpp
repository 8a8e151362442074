/*
 * Sorts entities by the rank of their domain, then by domain name and entity id, which gives the
 * same order however distinct entities arrived.
 */
#include <algorithm>

#include "services/config_sync/apply/revision.hpp"

namespace host::config_sync::apply {

// Lower ranks are applied first. Application preferences fail when a provider they name is
// missing, so "application" at 90 has to follow "providers" at 20.
int apply_rank(std::string_view domain) {
  if (domain == "providers") return 20;
  if (domain == "instructions") return 30;
  if (domain == "mcp" || domain == "skills" || domain == "memory" || domain == "subagents" || domain == "automation")
    return 40;
  if (domain == "plugins") return 50;
  if (domain == "application") return 90;
  return 60;
}

void sort_for_apply(std::vector<records::PortableEntity>& entities) {
  std::stable_sort(entities.begin(), entities.end(), [](const auto& a, const auto& b) {
    const int ra = apply_rank(a.domain), rb = apply_rank(b.domain);
    if (ra != rb) return ra < rb;
    if (a.domain != b.domain) return a.domain < b.domain;
    return a.entityId < b.entityId;
  });
}

}  // namespace host::config_sync::apply
