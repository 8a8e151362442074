#include "parakeet/arch.hpp"

namespace transcribe::parakeet {

// Registered by name only until the family lands: loading answers "not implemented".
const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "parakeet"};
  return ops;
}

}  // namespace transcribe::parakeet
