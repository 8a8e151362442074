/*
 * Hands out one shared table of this architecture's entry points, built on the first call, and
 * sets the capabilities a model starts from.
 */
#include "cohere/arch.hpp"

#include "cohere/model.hpp"

namespace transcribe::cohere {

const ArchOps& arch_ops() {
  static const ArchOps ops{
      .name = "cohere_asr",
      .load = &load,
      .session_init = &session_init,
      .run = &run,
      .run_batch = &run_batch,
  };
  return ops;
}

void set_capability_defaults(transcribe_model& model) {
  model.capabilities.sample_rate = 16000;
  model.capabilities.timestamps = TRANSCRIBE_TIMESTAMPS_NONE;
  model.capabilities.translate = false;
  // Or-ed in, so that feature bits already set stay.
  model.features |= uint64_t{1} << 3;
}

}  // namespace transcribe::cohere
