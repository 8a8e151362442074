#include "funasr_nano/arch.hpp"

namespace transcribe::funasr_nano {

// Registered by name only until the family lands: loading answers "not implemented".
const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "funasr_nano"};
  return ops;
}

}  // namespace transcribe::funasr_nano
