#include "plans/audit.hpp"

#include "base/clock.hpp"
#include "records/json_writer.hpp"

namespace host::plans {

Status append_audit(db::DbConnection& db, const std::string& kind, const std::optional<std::string>& session_id,
                    const nlohmann::json& payload) {
  return db::status_of(db.execute("INSERT INTO audit_log (ts, kind, session_id, payload_json) VALUES (?1, ?2, ?3, ?4)",
                                  base::now_ms(), kind, session_id, records::to_json_text(payload)));
}

}  // namespace host::plans
