// A batch offline: utterance by utterance on CPU-type backends, else every
// utterance encoded and adapted on its own and all decoded together.
#include <algorithm>
#include <limits>

#include "blocks/decode.hpp"
#include "blocks/dump.hpp"
#include "core/backend.hpp"
#include "core/log.hpp"
#include "ggml-backend.h"
#include "moonshine_streaming/graphs.hpp"
#include "moonshine_streaming/model.hpp"

namespace transcribe::moonshine_streaming {
namespace {

UtteranceResult failed(uint32_t status) {
  UtteranceResult r;
  r.status = status;
  return r;
}

transcribe_status oom(const char* text) {
  log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", text);
  return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

struct Adapted {
  std::vector<std::vector<float>> frames;
  std::vector<int32_t> T;
  std::vector<uint32_t> status;  // 0 for a valid utterance
  std::vector<uint8_t> valid;
  int32_t T_max = 0;
};

transcribe_status adapt_all(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* const* pcm,
                            const int32_t* n_samples, int32_t n, Adapted& a) {
  const auto nb = static_cast<size_t>(n);
  a.frames.assign(nb, {});
  a.T.assign(nb, 0);
  a.status.assign(nb, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  a.valid.assign(nb, 0);
  for (size_t i = 0; i < nb; ++i) {
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    if (pcm[i] == nullptr || n_samples[i] < 1) continue;
    const std::vector<float> padded = copy_padded(pcm[i], n_samples[i], m.hparams.frame_len);
    std::vector<float> enc;
    int32_t T = 0;
    if (encode_window(s, m, padded.data(), static_cast<int64_t>(padded.size()), false, enc, T) != TRANSCRIBE_STATUS_OK ||
        T < 1)
      continue;
    const transcribe_status st = run_adapter(s, m, enc.data(), T, 0, false, a.frames[i]);
    if (st == TRANSCRIBE_STATUS_ABORTED) return st;
    // More frames than adapter positions is the utterance's own fault, told apart from other failures.
    if (st == TRANSCRIBE_STATUS_AUDIO_TOO_LONG) a.status[i] = st;
    if (st != TRANSCRIBE_STATUS_OK) continue;
    a.T[i] = T;
    a.status[i] = 0;
    a.valid[i] = 1;
    a.T_max = std::max(a.T_max, T);
  }
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status run_batched(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* const* pcm,
                              const int32_t* n_samples, int32_t n) {
  const HParams& hp = m.hparams;
  debug::init_dump_dir();
  const int64_t t0 = ggml_time_us();
  Adapted a;
  if (transcribe_status st = adapt_all(s, m, pcm, n_samples, n, a); st != TRANSCRIBE_STATUS_OK) return st;
  const int64_t t1 = ggml_time_us();
  if (a.T_max < 1) {
    for (int32_t i = 0; i < n; ++i) s.batch_results.push_back(failed(a.status[static_cast<size_t>(i)]));
    return TRANSCRIBE_STATUS_OK;
  }
  const int32_t cap = std::min(hp.max_position_embeddings, 2048);
  KvCache& kv = s.kv_cache;
  if (kv.buffer != nullptr && (kv.n_seq != n || kv.n_cross != a.T_max || kv.n_ctx != cap)) kv.reset();
  if (kv.buffer == nullptr) {
    if (!kv.init_batched(m.selection.primary, cap, a.T_max, hp.dec_d_model, hp.dec_n_layers, n,
                         kv_element_type(s.kv_type)))
      return oom("moonshine_streaming run_batch: batched KV cache allocation failed — out of memory.");
  } else {
    ggml_backend_buffer_clear(kv.buffer, 0);
    kv.n_past = 0;
    kv.cross_ready = false;
  }

  const int64_t t2 = ggml_time_us();
  if (!moonshine::reset_graph_ctx(s.graph, 8u << 20))
    return oom("moonshine_streaming run_batch: compute context allocation failed (cross_kv) — out of memory.");
  {
    CrossKvGraph g = build_cross_kv_batched(s.graph.ctx, m.weights, hp, kv, a.T_max, n);
    if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph))
      return oom("moonshine_streaming run_batch: cross_kv graph allocation failed — out of memory.");
    const size_t slot = static_cast<size_t>(a.T_max) * hp.dec_d_model;
    std::vector<float> packed(slot * static_cast<size_t>(n), 0.0f);
    for (size_t i = 0; i < static_cast<size_t>(n); ++i)
      std::copy(a.frames[i].begin(), a.frames[i].end(), packed.begin() + static_cast<std::ptrdiff_t>(slot * i));
    ggml_backend_tensor_set(g.input, packed.data(), 0, packed.size() * sizeof(float));
    if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    kv.cross_ready = true;
  }
  const ggml_fp16_t hidden = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
  const ggml_fp16_t visible = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(n) * a.T_max, hidden);
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    const int32_t open = a.valid[i] ? std::min(a.T[i], a.T_max) : 1;
    std::fill_n(cross_mask.begin() + static_cast<std::ptrdiff_t>(i * a.T_max), open, visible);
  }
  int32_t W = 64;
  if (cap < 64) {
    W = 1;
    while (W * 2 <= cap) W *= 2;
  }
  const int32_t T_max = a.T_max;
  StepBuilder build = [&](int32_t width, EncDecStepIO& io) {
    if (!moonshine::reset_graph_ctx(s.graph, 16u << 20)) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
                 "moonshine_streaming run_batch: compute context allocation failed (step) — out of memory.");
      return false;
    }
    BatchedStepGraph g = build_step_graph_batched(s.graph.ctx, m.weights, hp, kv, width, T_max, n, true);
    if (g.graph == nullptr || g.argmax == nullptr) return false;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming run_batch: step graph allocation failed — out of memory.");
      return false;
    }
    ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
    io = EncDecStepIO{g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};
    return true;
  };
  std::vector<std::vector<int32_t>> out(static_cast<size_t>(n));
  std::vector<uint8_t> truncated;
  const std::vector<int32_t> prompt{hp.decoder_start_token_id};
  if (transcribe_status st = decode_batched_greedy(&s, s.sched, build, prompt, 1, W, cap, cap, hp.eos_token_id, n,
                                                   a.valid, out, nullptr, &truncated);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  const int64_t t3 = ggml_time_us();

  const auto n_truncated = static_cast<int32_t>(std::count(truncated.begin(), truncated.end(), 1));
  if (n_truncated > 0) {
    s.was_truncated = true;
    log_printf(TRANSCRIBE_LOG_LEVEL_WARN,
               "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
               "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. See "
               "transcribe_capabilities.max_audio_ms.",
               n_truncated, n, cap);
  }
  const auto v = static_cast<int64_t>(std::count(a.valid.begin(), a.valid.end(), 1));
  for (size_t i = 0; i < static_cast<size_t>(n); ++i) {
    if (!a.valid[i]) {
      s.batch_results.push_back(failed(a.status[i]));
      continue;
    }
    UtteranceResult r;
    r.raw_text = m.tokenizer_.decode(out[i].data(), static_cast<int32_t>(out[i].size()));
    r.full_text = !r.raw_text.empty() && r.raw_text[0] == ' ' ? r.raw_text.substr(1) : r.raw_text;
    SegmentRecord seg;
    seg.text = r.full_text;
    r.segments.push_back(std::move(seg));
    r.timestamp_kind = 0;
    r.has_result = true;
    r.status = truncated[i] ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : 0;
    r.mel_us = 0;
    r.encode_us = (t1 - t0) / v;
    r.decode_us = (t3 - t2) / v;
    s.batch_results.push_back(std::move(r));
  }
  if (env::flag("TRANSCRIBE_PERF_DEBUG"))
    log_printf(TRANSCRIBE_LOG_LEVEL_DEBUG,
               "moonshine_streaming run_batch: n=%d T_enc_max=%d kv_window=%d (cap %d)\n  enc+adapter=%.1fms (serial "
               "x%d)  decode=%.1fms (batched)",
               n, a.T_max, W, cap, static_cast<double>(t1 - t0) / 1000.0, n, static_cast<double>(t3 - t2) / 1000.0);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params) {
  if (n < 1 || pcm == nullptr || n_samples == nullptr || session == nullptr || session->model == nullptr)
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto& s = static_cast<MoonshineStreamingSession&>(*session);
  const auto& m = static_cast<const MoonshineStreamingModel&>(*session->model);
  if (m.selection.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const bool serial = (per_token_kind(m.selection.primary_kind) || n == 1 || debug::dump_enabled()) && !s.force_batched;
  if (serial) return moonshine::run_serial(s, pcm, n_samples, n, params, run);
  return run_batched(s, m, pcm, n_samples, n);
}

}  // namespace transcribe::moonshine_streaming
