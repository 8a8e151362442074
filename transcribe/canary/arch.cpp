/*
 * Fills one static record with this family's entry points on first use and returns it by
 * reference.
 */
#include "canary/arch.hpp"

#include "canary/model.hpp"

namespace transcribe::canary {

const ArchOps& arch_ops() {
  static const ArchOps ops{
      .name = "canary",
      .load = &load,
      .session_init = &session_init,
      .run = &run,
      .run_batch = &run_batch,
  };
  return ops;
}

}  // namespace transcribe::canary
