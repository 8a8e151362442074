#pragma once
// A turn's usage document: reports per model operation merged so nothing counts twice,
// with summed tokens, summed cost and a cost status.
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"

namespace host::sessions::usage {

// The stored document (or none) merged with a new report. Never fails.
nlohmann::json merge_operation_usage(const std::optional<nlohmann::json>& stored, const nlohmann::json& report);

// Checks the report and merges it into the turn's document; false when the session has no
// such turn.
Result<bool> record_turn_usage(db::DbConnection& db, std::string_view session_id, std::string_view turn_id,
                               const nlohmann::json& report);

}  // namespace host::sessions::usage
