#include "moonshine/arch.hpp"

#include "moonshine/model.hpp"

namespace transcribe::moonshine {

const ArchOps& arch_ops() {
  static const ArchOps ops{
      .name = "moonshine",
      .load = &load,
      .session_init = &session_init,
      .run = &run,
      .run_batch = &run_batch,
  };
  return ops;
}

}  // namespace transcribe::moonshine
