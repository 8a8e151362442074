/*
 * Builds the architecture record on the first call and returns that same object afterwards.
 */
#include "moonshine/arch.hpp"

#include "moonshine/model.hpp"

namespace transcribe::moonshine {

const ArchOps& arch_ops() {
  static const ArchOps ops = encdec::encdec_arch("moonshine", &load, &session_init, &run, &run_batch);
  return ops;
}

}  // namespace transcribe::moonshine
