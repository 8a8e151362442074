/*
 * Gathers the parakeet load, session, run, batch and stream functions into one table of pointers,
 * built on the first call of arch_ops and handed out by reference, so every caller shares the same
 * constant record.
 */
#include "parakeet/arch.hpp"

#include "parakeet/model.hpp"
#include "parakeet/run.hpp"
#include "parakeet/stream.hpp"

namespace transcribe::parakeet {

const ArchOps& arch_ops() {
  static const ArchOps ops{
      .name = "parakeet",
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
      .reports_settled_counts = true,
  };
  return ops;
}

}  // namespace transcribe::parakeet
