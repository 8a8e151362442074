// A batch of utterances: one after another through run() on CPU-type
// backends, else encoded one by one and decoded together.
#include <algorithm>
#include <cstring>
#include <limits>

#include "blocks/decode.hpp"
#include "blocks/dump.hpp"
#include "blocks/encdec_batch.hpp"
#include "core/backend.hpp"
#include "core/log.hpp"
#include "ggml-backend.h"
#include "moonshine/graphs.hpp"
#include "moonshine/model.hpp"

namespace transcribe::moonshine {
namespace {

transcribe_status oom(const char* text) {
  log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", text);
  return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

UtteranceResult failed(uint32_t status) {
  UtteranceResult r;
  r.status = status;
  return r;
}

struct Encoded {
  std::vector<std::vector<float>> out;
  std::vector<int32_t> T;
  std::vector<uint8_t> valid;
  int32_t T_max = 0;
  int64_t encode_us = 0;
};

transcribe_status encode_all(MoonshineSession& s, const MoonshineModel& m, const float* const* pcm,
                             const int32_t* n_samples, int32_t n, Encoded& e) {
  e.out.assign(static_cast<size_t>(n), {});
  e.T.assign(static_cast<size_t>(n), 0);
  e.valid.assign(static_cast<size_t>(n), 0);
  for (int32_t i = 0; i < n; ++i) {
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    if (pcm[i] == nullptr || n_samples[i] < 1) continue;
    const int64_t t0 = ggml_time_us();
    int32_t T = 0;
    if (encode(s, m, pcm[i], n_samples[i], true, "moonshine encode", T) != TRANSCRIBE_STATUS_OK) continue;
    e.encode_us += ggml_time_us() - t0;
    e.out[static_cast<size_t>(i)] = s.enc_out;
    e.T[static_cast<size_t>(i)] = T;
    e.valid[static_cast<size_t>(i)] = 1;
    e.T_max = std::max(e.T_max, T);
  }
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status fill_cross_batched(MoonshineSession& s, const MoonshineModel& m, const Encoded& e, int32_t n) {
  const int32_t D = m.hparams.dec_d_model;
  if (!reset_graph_ctx(s.graph, 8u << 20))
    return oom("moonshine run_batch: compute context allocation failed (cross_kv) — out of memory.");
  CrossKvGraph g = build_cross_kv_batched(s.graph.ctx, m.weights, m.hparams, s.cache, e.T_max, n);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph))
    return oom("moonshine run_batch: cross_kv graph allocation failed — out of memory.");
  const size_t slot = static_cast<size_t>(e.T_max) * D;
  std::vector<float> packed(slot * static_cast<size_t>(n), 0.0f);
  for (int32_t i = 0; i < n; ++i) {
    if (e.valid[static_cast<size_t>(i)])
      std::copy(e.out[static_cast<size_t>(i)].begin(), e.out[static_cast<size_t>(i)].end(),
                packed.begin() + static_cast<std::ptrdiff_t>(slot * static_cast<size_t>(i)));
  }
  ggml_backend_tensor_set(g.encoder_out, packed.data(), 0, packed.size() * sizeof(float));
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  s.cache.cross_ready = true;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status run_batched(MoonshineSession& s, const MoonshineModel& m, const float* const* pcm,
                              const int32_t* n_samples, int32_t n) {
  const HParams& hp = m.hparams;
  debug::init_dump_dir();
  Encoded e;
  if (transcribe_status st = encode_all(s, m, pcm, n_samples, n, e); st != TRANSCRIBE_STATUS_OK) return st;
  const auto n_valid = static_cast<int32_t>(std::count(e.valid.begin(), e.valid.end(), 1));
  if (n_valid == 0) {
    for (int32_t i = 0; i < n; ++i) s.batch_results.push_back(failed(TRANSCRIBE_STATUS_INVALID_ARGUMENT));
    return TRANSCRIBE_STATUS_OK;
  }
  const int32_t max_pos = hp.max_position_embeddings;
  int32_t max_n_kv = 64;
  while (max_n_kv < max_pos) max_n_kv *= 2;
  if (s.cache.buffer == nullptr || s.cache.n_seq != n || s.cache.n_cross != e.T_max || s.cache.n_ctx != max_n_kv) {
    s.cache.reset();
    if (!s.cache.init_batched(m.selection.primary, max_n_kv, e.T_max, hp.dec_d_model, hp.dec_n_layers, n,
                              kv_element_type(s.kv_type)))
      return oom("moonshine run_batch: batched KV cache allocation failed — out of memory.");
  } else {
    ggml_backend_buffer_clear(s.cache.buffer, 0);
    s.cache.n_past = 0;
    s.cache.cross_ready = false;
  }
  const int64_t decode_start = ggml_time_us();
  if (transcribe_status st = fill_cross_batched(s, m, e, n); st != TRANSCRIBE_STATUS_OK) return st;

  const ggml_fp16_t hidden = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
  const ggml_fp16_t visible = ggml_fp32_to_fp16(0.0f);
  std::vector<ggml_fp16_t> cross_mask(static_cast<size_t>(n) * e.T_max, hidden);
  for (int32_t i = 0; i < n; ++i) {
    const int32_t open = e.valid[static_cast<size_t>(i)] ? std::min(e.T[static_cast<size_t>(i)], e.T_max) : 1;
    std::fill_n(cross_mask.begin() + static_cast<std::ptrdiff_t>(i) * e.T_max, open, visible);
  }
  const int32_t T_max = e.T_max;
  StepBuilder build = [&](int32_t n_kv, EncDecStepIO& io) {
    if (!reset_graph_ctx(s.graph, 16u << 20)) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
                 "moonshine run_batch: compute context allocation failed (step) — out of memory.");
      return false;
    }
    BatchedStepGraph g = build_step_graph_batched(s.graph.ctx, m.weights, hp, s.cache, n_kv, T_max, n, true);
    if (g.graph == nullptr || g.argmax == nullptr) return false;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine run_batch: step graph allocation failed — out of memory.");
      return false;
    }
    ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
    io = EncDecStepIO{g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};
    return true;
  };
  std::vector<std::vector<int32_t>> out(static_cast<size_t>(n));
  std::vector<uint8_t> truncated;
  const std::vector<int32_t> prompt{hp.decoder_start_token_id};
  if (transcribe_status st = decode_batched_greedy(&s, s.sched, build, prompt, 1, max_n_kv, max_pos, max_n_kv,
                                                   hp.eos_token_id, n, e.valid, out, nullptr, &truncated);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  const int64_t decode_us = ggml_time_us() - decode_start;

  const auto n_truncated = static_cast<int32_t>(std::count(truncated.begin(), truncated.end(), 1));
  if (n_truncated > 0) {
    s.was_truncated = true;
    log_printf(TRANSCRIBE_LOG_LEVEL_WARN,
               "moonshine run_batch: %d of %d utterances truncated — decode reached the position cap (%d) before "
               "end-of-stream; those transcripts may be incomplete. This model is intended for short utterances. See "
               "transcribe_capabilities.max_audio_ms.",
               n_truncated, n, max_pos);
  }
  for (int32_t i = 0; i < n; ++i) {
    const auto b = static_cast<size_t>(i);
    if (!e.valid[b]) {
      s.batch_results.push_back(failed(TRANSCRIBE_STATUS_INVALID_ARGUMENT));
      continue;
    }
    transcribe_session text;  // a scratch result in the single run's shape
    write_text_result(text, m.tokenizer_, out[b]);
    UtteranceResult r = UtteranceResult::from_session(text, truncated[b] ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : 0);
    r.has_result = true;
    r.mel_us = 0;
    r.encode_us = e.encode_us / n_valid;
    r.decode_us = decode_us / n_valid;
    s.batch_results.push_back(std::move(r));
  }
  if (env::flag("TRANSCRIBE_PERF_DEBUG"))
    log_printf(TRANSCRIBE_LOG_LEVEL_DEBUG,
               "moonshine run_batch: n=%d T_enc_max=%d max_n_kv=%d\n  enc=%.1fms (serial x%d)  decode=%.1fms (batched)",
               n, e.T_max, max_n_kv, static_cast<double>(e.encode_us) / 1000.0, n,
               static_cast<double>(decode_us) / 1000.0);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params) {
  if (n < 1 || pcm == nullptr || n_samples == nullptr || session == nullptr || session->model == nullptr)
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto& s = static_cast<MoonshineSession&>(*session);
  const auto& m = static_cast<const MoonshineModel&>(*session->model);
  if (m.selection.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const bool serial = (per_token_kind(m.selection.primary_kind) || n == 1 || debug::dump_enabled()) && !s.force_batched;
  if (serial) return run_serial(s, pcm, n_samples, n, params, run);
  return run_batched(s, m, pcm, n_samples, n);
}

}  // namespace transcribe::moonshine
