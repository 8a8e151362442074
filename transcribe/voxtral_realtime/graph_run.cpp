// Allocating and computing the family's graphs on the session scheduler.
#include "core/log.hpp"
#include "voxtral_realtime/model.hpp"

namespace transcribe::voxtral_realtime {

// Prepares a graph on the session's scheduler and then computes it, turning failures into status
// codes. Allocation has to come first, with input values written between the two calls, because
// the tensors have no memory before it.
transcribe_status alloc_graph(Session& s, const Model& m, ggml_cgraph* gf, const char* alloc_failed) {
  if (ensure_scheduler(s, m) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // Releases the previous graph's allocation, so its outputs must be read before the next graph is
  // allocated.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, gf)) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", alloc_failed);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status compute_graph(Session& s, ggml_cgraph* gf, const char* failed, int64_t* compute_us) {
  const int64_t t0 = ggml_time_us();
  const bool ok = backend::sched_compute(s.sched, gf, s.n_threads, s.thread_choice) == GGML_STATUS_SUCCESS;
  // The time is stored before success is tested, so a failed run reports it too.
  if (compute_us != nullptr) *compute_us = ggml_time_us() - t0;
  if (ok) return TRANSCRIBE_STATUS_OK;
  if (failed != nullptr) log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", failed);
  return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace transcribe::voxtral_realtime
