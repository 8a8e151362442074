#include "moonshine_streaming/arch.hpp"

#include "moonshine_streaming/model.hpp"
#include "transcribe.h"

namespace transcribe::moonshine_streaming {

// The caller structures of this family are part of the interface: any drift must fail the build.
static_assert(sizeof(transcribe_moonshine_streaming_stream_ext) == 24);
static_assert(alignof(transcribe_moonshine_streaming_stream_ext) == 8);
static_assert(TRANSCRIBE_EXT_MSST == 0x5453534Du);

const ArchOps& arch_ops() {
  static const ArchOps ops = [] {
    ArchOps o = encdec::encdec_arch("moonshine_streaming", &load, &session_init, &run, &run_batch);
    o.stream_prepare = &stream_prepare;
    o.stream_begin = &stream_begin;
    o.stream_feed = &stream_feed;
    o.stream_finalize = &stream_finalize;
    o.stream_reset = &stream_reset;
    o.accepts_ext_kind = &accepts_ext_kind;
    o.reports_settled_counts = true;
    return o;
  }();
  return ops;
}

}  // namespace transcribe::moonshine_streaming
