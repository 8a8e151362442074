#include "moonshine_streaming/arch.hpp"

#include "transcribe.h"

namespace transcribe::moonshine_streaming {

// The caller structures of this family are part of the interface: any drift must fail the build.
static_assert(sizeof(transcribe_moonshine_streaming_stream_ext) == 24);
static_assert(alignof(transcribe_moonshine_streaming_stream_ext) == 8);
static_assert(TRANSCRIBE_EXT_MSST == 0x5453534Du);

// Registered by name only until the family lands: loading answers "not implemented".
const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "moonshine_streaming", .reports_settled_counts = true};
  return ops;
}

}  // namespace transcribe::moonshine_streaming
