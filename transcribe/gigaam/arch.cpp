#include "gigaam/arch.hpp"

namespace transcribe::gigaam {

// Registered by name only until the family lands: loading answers "not implemented".
const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "gigaam"};
  return ops;
}

}  // namespace transcribe::gigaam
