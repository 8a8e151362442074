#pragma once
// Where a session runs: its three columns, the read of a session's binding and the check
// that turns a requested host into a binding.
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/session_execution.hpp"

namespace host::sessions {

using records::SessionExecution;

// Host only when the kind is exactly "host" and key and folder are both non-blank.
SessionExecution execution_from_columns(const std::optional<std::string>& kind,
                                        const std::optional<std::string>& host_key,
                                        const std::optional<std::string>& working_dir);

// A session without a row reads as local; deleted rows are read like any other.
Result<SessionExecution> load_session_execution(db::DbConnection& db, std::string_view session_id);

// The host binding for a host task of the project group, or the refusal text.
Result<SessionExecution> validate_host_task(db::DbConnection& db, const std::optional<std::string>& project_group_id,
                                            std::string_view host_key);

// Null for no binding.
nlohmann::json serialize_session_execution(const std::optional<SessionExecution>& execution);

}  // namespace host::sessions
