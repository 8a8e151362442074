/*
 * Hands out the SenseVoice entry points as one constant table, built on the first call and shared
 * by later callers.
 */
#include "sensevoice/arch.hpp"

#include "sensevoice/model.hpp"

namespace transcribe::sensevoice {

const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "sensevoice",
                           .load = &load,
                           .session_init = &session_init,
                           .run = &run,
                           .run_batch = &run_batch};
  return ops;
}

}  // namespace transcribe::sensevoice
