/*
 * Decides, from a stored key alone, whether its entry should leave a state map; remove_matching
 * applies the answer to each key.
 */
#include "domain/agent_capabilities/state_upkeep.hpp"

#include "domain/agent_capabilities/levels.hpp"
#include "core/records/capability_state.hpp"

namespace host::agent_capabilities {

bool matches_stale(std::string_view key_text, const StaleEntryRequest& request) {
  auto key = records::parse_state_key(key_text);
  if (!key) return true;
  if (key->kind != request.kind || key->level != level_text(request.level)) return false;
  // An id still present keeps all its entries, project overrides included.
  if (request.present.contains(key->id)) return false;
  if (request.level == CapabilityLevel::global) return true;
  // Without a path on both sides there is nothing to compare, and the entry counts as stale.
  if (!key->project_path || !request.project) return true;
  return same_project_path(*key->project_path, *request.project);
}

bool matches_single(std::string_view key_text, const SingleEntryRequest& request) {
  auto key = records::parse_state_key(key_text);
  if (!key) return true;
  if (key->kind != request.kind || key->level != level_text(request.level) || key->id != request.id) return false;
  // Global entries match whatever project they carry, so overrides leave with their capability.
  if (request.level == CapabilityLevel::global) return true;
  if (!key->project_path && !request.project) return true;
  if (key->project_path && request.project) return same_project_path(*key->project_path, *request.project);
  return false;
}

}  // namespace host::agent_capabilities
