#include "voxtral_realtime/arch.hpp"

namespace transcribe::voxtral_realtime {

// Registered by name only until the family lands: loading answers "not implemented".
const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "voxtral_realtime"};
  return ops;
}

}  // namespace transcribe::voxtral_realtime
