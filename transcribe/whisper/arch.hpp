// The "whisper" architecture record.
#pragma once

#include <cstdint>

#include "core/model.hpp"

namespace transcribe::whisper {

// "WHRN" read as a little-endian 32-bit value.
inline constexpr uint32_t kRunExtKind = 0x4E524857u;

// The sampler's seed when the caller names none, transcribe-cli's --seed
// default: a library run repeats its words, as the command does.
inline constexpr uint32_t kDefaultSeed = 1;

const ArchOps& arch_ops();

// "lmgg" read as a little-endian 32-bit value: the first bytes of a legacy file.
inline constexpr uint32_t kLegacyMagic = 0x67676D6Cu;

// Loads a legacy single-file Whisper model (first four bytes "lmgg").
transcribe_status load_legacy_bin(const char* path, const transcribe_model_load_params* params, transcribe_model** out);

}  // namespace transcribe::whisper
