/*
 * Copies or blanks the remembered workspace, and encodes one session summary as a JSON row,
 * turning an encoder exception into an error value.
 */
#include "rpc/transport/results.hpp"

#include <exception>

#include "domain/sessions/summary.hpp"

namespace host::rpc {

std::optional<state::CurrentWorkspace> clone_current_workspace(const std::optional<state::CurrentWorkspace>& current) {
  // The object can be present with both fields unset, as reset_current_workspace leaves it, so its
  // presence alone is not enough.
  if (!current || !current->path || !current->name) return std::nullopt;
  return *current;
}

void reset_current_workspace(std::optional<state::CurrentWorkspace>& current) {
  if (!current) return;
  current->path.reset();
  current->name.reset();
  current->project_group_id.reset();
}

Result<nlohmann::json> session_list_row_to_json(const records::SessionSummary& summary) {
  nlohmann::json row;
  try {
    row = records::encode(summary);
  } catch (const std::exception& e) {
    return std::unexpected(Error::internal(e.what()));
  }
  sessions::add_remote_workspace(row);
  return row;
}

}  // namespace host::rpc
