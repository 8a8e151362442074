#include "voxtral_realtime/arch.hpp"

#include "transcribe.h"

namespace transcribe::voxtral_realtime {

// The caller structures of this family are part of the interface: any drift must fail the build.
static_assert(sizeof(transcribe_voxtral_realtime_stream_ext) == 24);
static_assert(alignof(transcribe_voxtral_realtime_stream_ext) == 8);

// Registered by name only until the family lands: loading answers "not implemented".
const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "voxtral_realtime"};
  return ops;
}

}  // namespace transcribe::voxtral_realtime
