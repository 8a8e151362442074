#include "granite/arch.hpp"

namespace transcribe::granite {

// Registered by name only until the family lands: loading answers "not implemented".
const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "granite_speech"};
  return ops;
}

}  // namespace transcribe::granite
