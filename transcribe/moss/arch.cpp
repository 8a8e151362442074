/*
 * Gathers the moss load, session, run and batch functions into one static record, returned by
 * reference.
 */
#include "moss/arch.hpp"

#include "moss/model.hpp"

namespace transcribe::moss {

const ArchOps& arch_ops() {
  static const ArchOps ops{
      .name = "moss",
      .load = &load,
      .session_init = &session_init,
      .run = &run,
      .run_batch = &run_batch,
  };
  return ops;
}

}  // namespace transcribe::moss
