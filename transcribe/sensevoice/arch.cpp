#include "sensevoice/arch.hpp"

namespace transcribe::sensevoice {

// Registered by name only until the family lands: loading answers "not implemented".
const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "sensevoice"};
  return ops;
}

}  // namespace transcribe::sensevoice
