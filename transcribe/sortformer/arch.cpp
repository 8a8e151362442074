#include "sortformer/arch.hpp"

namespace transcribe::sortformer {

// Registered by name only until the family lands: loading answers "not implemented".
const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "sortformer"};
  return ops;
}

}  // namespace transcribe::sortformer
