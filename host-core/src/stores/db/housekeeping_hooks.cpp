// The start-up defaults that need no module above this one. The tables of turn states, change
// sets, notifications and the audit log have owners above; their writers are handed in.
#include "core/base/clock.hpp"
#include "stores/db/database.hpp"

namespace host::db {
namespace {

Status interrupt_collaboration_messages(DbConnection& db) {
  auto st = db.prepare(
      "UPDATE session_collaboration_messages SET status = 'interrupted', "
      "error = 'Execution interrupted by application restart', updated_at = ?1 "
      "WHERE status = 'running' OR (status = 'queued' AND NOT EXISTS "
      "(SELECT 1 FROM turn_queue q WHERE q.session_message_id = session_collaboration_messages.id))");
  if (!st) return std::unexpected(st.error());
  if (auto b = st->bind(base::now_ms()); !b) return b;
  auto done = st->step();
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace

HousekeepingHooks default_housekeeping_hooks() {
  HousekeepingHooks s;
  s.interrupt_collaboration_messages = interrupt_collaboration_messages;
  // command_shell_ids comes from the command-shell discovery, a layer above; the state
  // hands it in when it opens the database.
  return s;
}

}  // namespace host::db
