// The "whisper" architecture record.
#pragma once

#include "core/model.hpp"

namespace transcribe::whisper {

const ArchOps& arch_ops();

// Loads a legacy single-file Whisper model (first four bytes "lmgg").
transcribe_status load_legacy_bin(const char* path, const transcribe_model_load_params* params, transcribe_model** out);

}  // namespace transcribe::whisper
