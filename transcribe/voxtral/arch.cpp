#include "voxtral/arch.hpp"

namespace transcribe::voxtral {

// Registered by name only until the family lands: loading answers "not implemented".
const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "voxtral"};
  return ops;
}

}  // namespace transcribe::voxtral
