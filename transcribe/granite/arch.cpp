/*
 * Ties the architecture's entry points into one function-local static record, built on the first
 * call and shared by reference afterwards.
 */
#include "granite/arch.hpp"

#include "granite/model.hpp"

namespace transcribe::granite {

const ArchOps& arch_ops() {
  static const ArchOps ops{
      .name = "granite_speech",
      .load = &load,
      .session_init = &session_init,
      .run = &run,
      .run_batch = &run_batch,
      .validate_run_ext = &validate_run_ext,
  };
  return ops;
}

}  // namespace transcribe::granite
