#include "canary/arch.hpp"

namespace transcribe::canary {

// Registered by name only until the family lands: loading answers "not implemented".
const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "canary"};
  return ops;
}

}  // namespace transcribe::canary
