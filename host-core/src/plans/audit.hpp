#pragma once
// The audit entries of plan mode, appended inside the caller's transaction.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "db/connection.hpp"
#include "error/error.hpp"

namespace host::plans {

// One audit_log row (now, kind, session, the payload's JSON text).
Status append_audit(db::DbConnection& db, const std::string& kind, const std::optional<std::string>& session_id,
                    const nlohmann::json& payload);

}  // namespace host::plans
