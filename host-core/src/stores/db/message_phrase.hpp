#pragma once
// A long phrase against the messages' full-text index. The index matches a phrase by walking
// every one of its trigrams through the message's match list, so a 1,000-character query over
// a 2 MiB message took minutes in one step that nothing could stop. A phrase longer than
// kProbeChars is therefore looked up by its first kProbeChars characters, and each message
// found is checked for the whole phrase by kiv_phrase_in(text, phrase), which compares letters
// as the trigram index does (each code point case-folded on its own) in one linear pass.
#include <cstddef>
#include <string_view>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"

namespace host::db {

inline constexpr std::size_t kProbeChars = 8;

// The first kProbeChars characters of `phrase` (all of it when it is shorter).
std::string_view phrase_probe(std::string_view phrase);

// Adds kiv_phrase_in to the connection; once per connection.
Status register_message_phrase(DbConnection& db);

}  // namespace host::db
