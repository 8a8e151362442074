/*
 * Serves one static table of entry points, whose address session_init compares to recognise its
 * own models.
 */
#include "canary_qwen/arch.hpp"

#include "canary_qwen/model.hpp"

namespace transcribe::canary_qwen {

const ArchOps& arch_ops() {
  static const ArchOps ops{
      .name = "canary_qwen",
      .load = &load,
      .session_init = &session_init,
      .run = &run,
      .run_batch = &run_batch,
  };
  return ops;
}

}  // namespace transcribe::canary_qwen
