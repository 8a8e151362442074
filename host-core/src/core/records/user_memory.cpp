/*
 * Binds the two memory-file parsers to the shared text decoder, which applies each record's field
 * table and reports failures through the returned value.
 */
#include "core/records/user_memory.hpp"

namespace host::records {

FromValue<UserMemorySettings> parse_user_memory_settings(std::string_view bytes) {
  return decode_text<UserMemorySettings>(bytes);
}

FromValue<SuggestionStore> parse_suggestion_store(std::string_view bytes) {
  return decode_text<SuggestionStore>(bytes);
}

}  // namespace host::records
