/*
 * Hands the loader a single static table of this architecture's entry points, built on first use.
 */
#include "voxtral/arch.hpp"

#include "voxtral/model.hpp"

namespace transcribe::voxtral {

const ArchOps& arch_ops() {
  static const ArchOps ops{
      .name = "voxtral",
      .load = &load,
      .session_init = &session_init,
      .run = &run,
      .run_batch = &run_batch,
  };
  return ops;
}

}  // namespace transcribe::voxtral
