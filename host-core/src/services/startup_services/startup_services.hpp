#pragma once
// The start-up services that open's housekeeping calls, each taken from the module that owns its
// table: the turns, scheduled runs and plan approvals a restart ended and the trim of old runs,
// turn states, change sets, notifications, the audit log's redacting append and its trim, and the
// collaboration messages a restart interrupted. The database layer sits below these owners, so
// whoever opens the host's database hands this set in.
#include "stores/db/database.hpp"

namespace host::startup_services {

// Every owner-backed member set.
db::HousekeepingHooks owner_services();

// Open options carrying owner_services().
db::OpenOptions owner_open_options();

}  // namespace host::startup_services
