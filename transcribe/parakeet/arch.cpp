#include "parakeet/arch.hpp"

#include "transcribe.h"

namespace transcribe::parakeet {

// The caller structures of this family are part of the interface: any drift must fail the build.
static_assert(sizeof(transcribe_parakeet_stream_ext) == 24);
static_assert(alignof(transcribe_parakeet_stream_ext) == 8);
static_assert(sizeof(transcribe_parakeet_buffered_stream_ext) == 32);
static_assert(alignof(transcribe_parakeet_buffered_stream_ext) == 8);

// Registered by name only until the family lands: loading answers "not implemented".
const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "parakeet", .reports_settled_counts = true};
  return ops;
}

}  // namespace transcribe::parakeet
