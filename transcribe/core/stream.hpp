// The engine's committed/tentative split of a stream's hypothesis and the
// revision rule, shared by every streaming family.
#pragma once

#include <string>

#include "core/session.hpp"

namespace transcribe::stream {

struct TextChange {
  bool committed = false;
  bool tentative = false;
};

// Splits full_text into committed text (which only grows) and tentative text.
TextChange update_text(transcribe_session* s, bool final);

// Moves the revision when the visible text changed and fills the update.
void fill_update(transcribe_session* s, transcribe_stream_update* update, uint32_t prev_revision,
                 const std::string& prev_text, bool prev_has_result, bool committed_changed, bool tentative_changed);

}  // namespace transcribe::stream
