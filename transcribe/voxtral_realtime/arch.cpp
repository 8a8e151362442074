#include "voxtral_realtime/arch.hpp"

#include "transcribe.h"
#include "voxtral_realtime/model.hpp"
#include "voxtral_realtime/stream.hpp"

namespace transcribe::voxtral_realtime {

// The caller structures of this family are part of the interface: any drift must fail the build.
static_assert(sizeof(transcribe_voxtral_realtime_stream_ext) == 24);
static_assert(alignof(transcribe_voxtral_realtime_stream_ext) == 8);

const ArchOps& arch_ops() {
  static const ArchOps ops{
      .name = "voxtral_realtime",
      .load = &load,
      .session_init = &session_init,
      .run = &run,
      .run_batch = &run_batch,
      .stream_prepare = &stream_prepare,
      .stream_begin = &stream_begin,
      .stream_feed = &stream_feed,
      .stream_finalize = &stream_finalize,
      .stream_reset = &stream_reset,
      .accepts_ext_kind = &accepts_ext_kind,
  };
  return ops;
}

}  // namespace transcribe::voxtral_realtime
