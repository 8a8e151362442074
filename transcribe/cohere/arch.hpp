// The "cohere_asr" architecture record.
#pragma once

#include "core/model.hpp"

namespace transcribe::cohere {

const ArchOps& arch_ops();

// Capability defaults shared with other loaders: 16 kHz, no timestamps, no
// translation, feature bit 3.
void set_capability_defaults(transcribe_model& model);

}  // namespace transcribe::cohere
