#include "granite_nar/arch.hpp"

namespace transcribe::granite_nar {

// Registered by name only until the family lands: loading answers "not implemented".
const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "granite_speech_nar"};
  return ops;
}

}  // namespace transcribe::granite_nar
