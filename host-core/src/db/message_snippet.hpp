#pragma once
// kiv_snippet(messages_fts): the text shown for a message that the full-text index matched.
// It chooses the same 16 trigrams as SQLite's snippet(messages_fts, 0, '', '', '…', 16), but
// in time linear in the message: snippet() scores every match against every other match,
// so a long message full of matches froze the host.
#include "db/connection.hpp"
#include "error/error.hpp"

namespace host::db {

// Adds kiv_snippet to the connection's full-text functions; once per connection.
Status register_message_snippet(DbConnection& db);

}  // namespace host::db
