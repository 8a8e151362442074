#include "sortformer/arch.hpp"

#include "sortformer/model.hpp"
#include "transcribe.h"

namespace transcribe::sortformer {

// The caller structures of this family are part of the interface: any drift must fail the build.
static_assert(sizeof(transcribe_sortformer_stream_ext) == 24);
static_assert(alignof(transcribe_sortformer_stream_ext) == 8);

const ArchOps& arch_ops() {
  static const ArchOps ops{
      .name = "sortformer",
      .load = &load,
      .session_init = &session_init,
      .run = &run,
      .accepts_ext_kind = &accepts_ext_kind,
      .validate_run_ext = &validate_run_ext,
  };
  return ops;
}

}  // namespace transcribe::sortformer
