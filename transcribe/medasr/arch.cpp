/*
 * Defines the one "medasr" record: load, session_init, run and run_batch, handed out by arch_ops.
 */
#include "medasr/arch.hpp"

#include "medasr/model.hpp"

namespace transcribe::medasr {

const ArchOps& arch_ops() {
  // A function-local static is built on the first call and lives to the program's end, so the
  // returned reference stays valid.
  static const ArchOps ops{.name = "medasr", .load = &load, .session_init = &session_init, .run = &run,
                           .run_batch = &run_batch};
  return ops;
}

}  // namespace transcribe::medasr
