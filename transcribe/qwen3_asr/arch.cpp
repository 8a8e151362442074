#include "qwen3_asr/arch.hpp"

namespace transcribe::qwen3_asr {

// Registered by name only until the family lands: loading answers "not implemented".
const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "qwen3_asr"};
  return ops;
}

}  // namespace transcribe::qwen3_asr
