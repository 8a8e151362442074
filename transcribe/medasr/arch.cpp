#include "medasr/arch.hpp"

namespace transcribe::medasr {

// Registered by name only until the family lands: loading answers "not implemented".
const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "medasr"};
  return ops;
}

}  // namespace transcribe::medasr
