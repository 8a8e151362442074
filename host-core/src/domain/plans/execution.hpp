#pragma once
// The execution an approval queued: the shell claims it (queued -> running) and finishes it
// (completed or interrupted). Compare-and-set updates on the state and the version read
// before. Callers hold the HostState lock; failures are bare codes.
#include <optional>
#include <string>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/plans.hpp"

namespace host::plans {

Result<records::PlanExecution> claim_execution(db::DbConnection& db, const std::string& execution_id);
// `status` is "completed" or "interrupted"; a goal-mode session returns to agent mode.
Result<records::PlanExecution> finish_execution(db::DbConnection& db, const std::string& execution_id,
                                                const std::string& status, const std::optional<std::string>& error_code);

}  // namespace host::plans
