/*
 * Fills one static record with the family's load, session and run functions and returns it by
 * reference.
 */
#include "funasr_nano/arch.hpp"

#include "funasr_nano/model.hpp"

namespace transcribe::funasr_nano {

const ArchOps& arch_ops() {
  static const ArchOps ops{
      .name = "funasr_nano",
      .load = &load,
      .session_init = &session_init,
      .run = &run,
      .run_batch = &run_batch,
  };
  return ops;
}

}  // namespace transcribe::funasr_nano
