#include "moonshine/arch.hpp"

namespace transcribe::moonshine {

// Registered by name only until the family lands: loading answers "not implemented".
const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "moonshine"};
  return ops;
}

}  // namespace transcribe::moonshine
