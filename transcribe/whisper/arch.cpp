#include "whisper/arch.hpp"

namespace transcribe::whisper {

// Registered by name only until the family lands: loading answers "not implemented".
const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "whisper"};
  return ops;
}

transcribe_status load_legacy_bin(const char*, const transcribe_model_load_params*, transcribe_model** out) {
  if (out != nullptr) *out = nullptr;
  return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
}

}  // namespace transcribe::whisper
