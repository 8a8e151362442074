// One utterance offline: one encoder window without left context, the
// adapter from position 0, cross keys and values straight into the cache,
// and one greedy decode.
#include "blocks/dump.hpp"
#include "core/log.hpp"
#include "ggml-backend.h"
#include "moonshine_streaming/graphs.hpp"
#include "moonshine_streaming/model.hpp"

namespace transcribe::moonshine_streaming {
namespace {

transcribe_status oom(const char* text) {
  log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", text);
  return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

// Projects the T adapted rows and lets the graph write the results into s.kv_cache. It creates
// neither the cache nor the scheduler: ensure_kv_cache must already have prepared the cache for
// the same T, and encode_window and run_adapter have already called ensure_sched.
transcribe_status fill_cross(MoonshineStreamingSession& s, const MoonshineStreamingModel& m,
                             const std::vector<float>& adapted, int32_t T) {
  const int64_t start = ggml_time_us();
  if (!encdec::reset_graph_ctx(s.graph, 4u << 20))
    return oom("moonshine_streaming decode: compute context allocation failed (cross_kv) — out of memory.");
  CrossKvGraph g =
      build_cross_kv(s.graph, decoder_stack(m.weights, m.hparams), s.kv_cache, T, "dec.encoder_in_adapted");
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // The previous allocation is dropped first, then this graph gets its memory. Only after that
  // does encoder_out have storage, so the upload below cannot move up.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph))
    return oom("moonshine_streaming decode: cross_kv graph allocation failed — out of memory.");
  ggml_backend_tensor_set(g.encoder_out, adapted.data(), 0, adapted.size() * sizeof(float));
  if (backend::sched_compute(s.sched, g.graph, s.n_threads, s.thread_choice) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming decode: cross_kv compute failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // decode returns INVALID_ARGUMENT without this flag, so it is set only once the compute has
  // succeeded.
  s.kv_cache.cross_ready = true;
  s.decode_us += ggml_time_us() - start;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n, const transcribe_run_params*) {
  if (n < 1 || pcm == nullptr || session == nullptr || session->model == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto& s = static_cast<MoonshineStreamingSession&>(*session);
  const auto& m = static_cast<const MoonshineStreamingModel&>(*session->model);
  if (m.selection.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  s.reset_results();
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  debug::init_dump_dir();
  s.mel_us = s.encode_us = s.decode_us = 0;

  // encode_window accepts only a length that is a whole multiple of frame_len, so the samples are
  // brought to one here.
  const std::vector<float> padded = copy_padded(pcm, n, m.hparams.frame_len);
  std::vector<float> enc, adapted;
  int32_t T = 0;
  if (transcribe_status st = encode_window(s, m, padded.data(), static_cast<int64_t>(padded.size()), true, enc, T);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (T < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (transcribe_status st = run_adapter(s, m, enc.data(), T, 0, true, adapted); st != TRANSCRIBE_STATUS_OK) return st;
  // This must come before fill_cross: it may replace the cache, and on reuse it clears
  // cross_ready, which would undo the fill.
  if (transcribe_status st = ensure_kv_cache(s, m, T); st != TRANSCRIBE_STATUS_OK) return st;
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  if (transcribe_status st = fill_cross(s, m, adapted, T); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = decode(s, m, T, true); st != TRANSCRIBE_STATUS_OK) return st;
  // A truncated decode still returns OK and leaves its text and tokens in the session; only this
  // last status tells the caller that decoding stopped at its cap.
  return s.was_truncated ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::moonshine_streaming
