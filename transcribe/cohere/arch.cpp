#include "cohere/arch.hpp"

namespace transcribe::cohere {

// Registered by name only until the family lands: loading answers "not implemented".
const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "cohere_asr"};
  return ops;
}

void set_capability_defaults(transcribe_model& model) {
  model.capabilities.sample_rate = 16000;
  model.capabilities.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  model.capabilities.translate = false;
  model.features |= uint64_t{1} << 3;
}

}  // namespace transcribe::cohere
