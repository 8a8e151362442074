/*
 * Fills one static table with the functions that load this architecture, set up its sessions and
 * run them.
 */
#include "qwen3_asr/arch.hpp"

#include "qwen3_asr/model.hpp"

namespace transcribe::qwen3_asr {

const ArchOps& arch_ops() {
  static const ArchOps ops{
      .name = "qwen3_asr",
      .load = &load,
      .session_init = &session_init,
      .run = &run,
      .run_batch = &run_batch,
  };
  return ops;
}

}  // namespace transcribe::qwen3_asr
