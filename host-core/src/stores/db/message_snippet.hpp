#pragma once
// kiv_snippet(messages_fts): the text shown for a message that the full-text index matched.
// It chooses the same 16 trigrams as SQLite's snippet(messages_fts, 0, '', '', '…', 16), but
// in time linear in the message and memory bounded by the snippet: snippet() scores every
// match against every other match and keeps them all, so a long message full of matches froze
// the host. Only a message's first matches are weighed (kMaxSnippetMatches per phrase).
#include <cstddef>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"

namespace host::db {

inline constexpr std::size_t kMaxSnippetMatches = 512;

// Adds kiv_snippet to the connection's full-text functions; once per connection.
Status register_message_snippet(DbConnection& db);

}  // namespace host::db
