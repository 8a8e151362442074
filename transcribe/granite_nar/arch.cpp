/*
 * Hands out one constant table with this architecture's name, loader, session starter and run
 * function.
 */
#include "granite_nar/arch.hpp"

#include "granite_nar/model.hpp"

namespace transcribe::granite_nar {

const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "granite_speech_nar", .load = &load, .session_init = &session_init, .run = &run};
  return ops;
}

}  // namespace transcribe::granite_nar
