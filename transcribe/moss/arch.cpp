#include "moss/arch.hpp"

namespace transcribe::moss {

// Registered by name only until the family lands: loading answers "not implemented".
const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "moss"};
  return ops;
}

}  // namespace transcribe::moss
