#pragma once
// Applies a patch to one stored task and hands back the task as it now stands; every
// update that writes raises the task's revision by one.
#include <optional>

#include "domain/scheduled/task.hpp"

namespace host::scheduled::update {

// None for a missing or non-text id, an unknown task, or a row whose revision moved meanwhile.
// Fails "CONFLICT" for a stale expectedRevision, or with the config check's message.
Result<std::optional<ScheduledTaskRecord>> update_task(db::DbConnection& db, const Json& patch);

bool schedule_changed(const ScheduledTaskRecord& current, std::string_view cadence, const Json& value);
bool is_reenable_candidate(const ScheduledTaskRecord& current);

}  // namespace host::scheduled::update
