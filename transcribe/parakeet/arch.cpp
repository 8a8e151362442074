#include "parakeet/arch.hpp"

#include "parakeet/model.hpp"
#include "parakeet/run.hpp"

namespace transcribe::parakeet {

const ArchOps& arch_ops() {
  static const ArchOps ops{
      .name = "parakeet",
      .load = &load,
      .session_init = &session_init,
      .run = &run,
      .run_batch = &run_batch,
      .reports_settled_counts = true,
  };
  return ops;
}

}  // namespace transcribe::parakeet
