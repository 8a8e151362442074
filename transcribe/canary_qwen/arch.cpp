#include "canary_qwen/arch.hpp"

namespace transcribe::canary_qwen {

// Registered by name only until the family lands: loading answers "not implemented".
const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "canary_qwen"};
  return ops;
}

}  // namespace transcribe::canary_qwen
