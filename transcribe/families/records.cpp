// The architecture records, in search order.
#include "canary/arch.hpp"
#include "canary_qwen/arch.hpp"
#include "cohere/arch.hpp"
#include "core/model.hpp"
#include "funasr_nano/arch.hpp"
#include "gigaam/arch.hpp"
#include "granite/arch.hpp"
#include "granite_nar/arch.hpp"
#include "medasr/arch.hpp"
#include "moonshine/arch.hpp"
#include "moonshine_streaming/arch.hpp"
#include "moss/arch.hpp"
#include "parakeet/arch.hpp"
#include "qwen3_asr/arch.hpp"
#include "sensevoice/arch.hpp"
#include "sortformer/arch.hpp"
#include "voxtral/arch.hpp"
#include "voxtral_realtime/arch.hpp"
#include "whisper/arch.hpp"

namespace transcribe {

// Hands out a view of one static table with a pointer to each family's record. The table is built
// on the first call, which is when the arch_ops() functions listed here run; later calls return
// the same storage, so the span stays valid for the rest of the program. A new family needs its
// include and an entry placed where the search should reach it.
std::span<const ArchOps* const> arch_records() {
  static const ArchOps* const records[] = {
      &parakeet::arch_ops(),
      &cohere::arch_ops(),
      &canary::arch_ops(),
      &qwen3_asr::arch_ops(),
      &voxtral::arch_ops(),
      &voxtral_realtime::arch_ops(),
      &canary_qwen::arch_ops(),
      &whisper::arch_ops(),
      &moonshine::arch_ops(),
      &moonshine_streaming::arch_ops(),
      &sensevoice::arch_ops(),
      &funasr_nano::arch_ops(),
      &gigaam::arch_ops(),
      &granite::arch_ops(),
      &granite_nar::arch_ops(),
      &medasr::arch_ops(),
      &moss::arch_ops(),
      &sortformer::arch_ops(),
  };
  return records;
}

}  // namespace transcribe
