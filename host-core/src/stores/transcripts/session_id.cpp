/*
 * Turns the yes-or-no id check into a Status that callers can pass straight on.
 */
#include "stores/transcripts/session_id.hpp"

#include "core/base/ids.hpp"

namespace host::transcripts {

Status check_session_id(std::string_view id) {
  if (base::is_valid_session_id(id)) return {};
  return fail(ErrorCode::invalid_params, "invalid session id: " + base::quote_id(id));
}

}  // namespace host::transcripts
