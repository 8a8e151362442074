#pragma once
// The form check of a model-system record: the system prompt and tool changes the model
// saw, carried by an empty system message. The host stores it unread once it passes.
#include "core/error/error.hpp"
#include "core/records/messages.hpp"

namespace host::sessions::usage {

// Succeeds for a message without the record; otherwise "Invalid model system record"
// unless the record and its system message have their required form.
Status parse_model_system_record(const records::UiMessage& message);

}  // namespace host::sessions::usage
