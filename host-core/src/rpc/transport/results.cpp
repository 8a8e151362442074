#include "rpc/transport/results.hpp"

#include <exception>
#include <vector>

#include "core/records/imports.hpp"
#include "domain/sessions/summary.hpp"

namespace host::rpc {

std::optional<state::CurrentWorkspace> clone_current_workspace(const std::optional<state::CurrentWorkspace>& current) {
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

Result<nlohmann::json> import_origin_rows(db::DbConnection& db, const std::string& source_id) {
  auto stmt = db.prepare_cached("SELECT unit, external_id FROM import_object_origins WHERE source_id = ?1");
  if (!stmt) return std::unexpected(stmt.error());
  if (auto bound = stmt->bind(source_id); !bound) return std::unexpected(bound.error());
  std::vector<records::ImportOriginRow> rows;
  for (;;) {
    auto has = stmt->step();
    if (!has) return std::unexpected(has.error());
    if (!*has) break;
    auto row = stmt->row();
    rows.push_back(records::ImportOriginRow{row.text(0), row.text(1)});
  }
  return records::encode(rows);
}

}  // namespace host::rpc
