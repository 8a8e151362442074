#include "sortformer/arch.hpp"

#include "transcribe.h"

namespace transcribe::sortformer {

// The caller structures of this family are part of the interface: any drift must fail the build.
static_assert(sizeof(transcribe_sortformer_stream_ext) == 24);
static_assert(alignof(transcribe_sortformer_stream_ext) == 8);

// Registered by name only until the family lands: loading answers "not implemented".
const ArchOps& arch_ops() {
  static const ArchOps ops{.name = "sortformer"};
  return ops;
}

}  // namespace transcribe::sortformer
