#include "moonshine_streaming/arch.hpp"

namespace transcribe::moonshine_streaming {

// Registered by name only until the family lands: loading answers "not implemented".
const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "moonshine_streaming"};
  return ops;
}

}  // namespace transcribe::moonshine_streaming
