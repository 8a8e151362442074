// Several utterances in one call: one encoder graph, one prefill graph and
// one step graph for all of them, or one single run after another where the
// batched graphs cannot serve.
#include <algorithm>
#include <cmath>
#include <vector>

#include "blocks/batch.hpp"
#include "blocks/dump.hpp"
#include "core/backend.hpp"
#include "core/log.hpp"
#include "qwen3_asr/arch.hpp"
#include "qwen3_asr/decoder.hpp"
#include "qwen3_asr/encoder.hpp"
#include "qwen3_asr/prompt.hpp"

namespace transcribe::qwen3_asr {

namespace {

struct Utterance {
  uint8_t valid = 0;
  int32_t status = 1;
  std::vector<float> features;
  int32_t n_frames = 0;
  QwenAsrChunkPlan plan;
  int32_t n_audio = 0;
  std::vector<float> enc_out;
  std::vector<int32_t> prompt;
  int32_t T_prompt = 0;
  int32_t first = 0;
};

transcribe_status per_utterance(QwenAsrSession& s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                                const transcribe_run_params* params) {
  for (int32_t i = 0; i < n; ++i) {
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
      s.was_aborted = true;
      return TRANSCRIBE_STATUS_ABORTED;
    }
    UtteranceResult entry;
    entry.status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (pcm[i] != nullptr && n_samples[i] >= 1) {
      const transcribe_status st = run(&s, pcm[i], n_samples[i], params);
      // A cut transcript keeps its text here as in the batched path.
      if (st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED)
        entry = UtteranceResult::from_session(s, st);
      else
        entry.status = st;
    }
    s.batch_results.push_back(std::move(entry));
  }
  return TRANSCRIBE_STATUS_OK;
}

void upload(ggml_tensor* t, const void* data, size_t bytes) { ggml_backend_tensor_set(t, data, 0, bytes); }

transcribe_status encode_all_batched(QwenAsrSession& s, const QwenAsrModel& m, const float* const* pcm,
                                     const int32_t* n_samples, std::vector<Utterance>& u, int64_t& mel_us,
                                     int64_t& enc_us) {
  const QwenAsrHParams& hp = m.hparams;
  const auto n = static_cast<int32_t>(u.size());
  const int32_t threads = s.n_threads >= 1 ? s.n_threads : resolve_thread_count(8);
  int64_t t0 = ggml_time_us();
  run_parallel(n, threads, [&](int32_t i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (pcm[i] == nullptr || n_samples[i] < 1) return true;
    int32_t n_mels = 0;
    if (m.mel_frontend->compute(pcm[i], static_cast<size_t>(n_samples[i]), x.features, n_mels, x.n_frames, 1) ==
        TRANSCRIBE_STATUS_OK)
      x.valid = 1;
    return true;
  });
  mel_us += ggml_time_us() - t0;
  int32_t n_chunks_max = 1;
  bool any = false;
  for (Utterance& x : u) {
    if (!x.valid) continue;
    x.plan = make_chunk_plan(x.n_frames, hp);
    if (x.plan.n_chunks < 1) {
      x.valid = 0;
      continue;
    }
    x.n_audio = x.plan.T_enc;
    n_chunks_max = std::max(n_chunks_max, x.plan.n_chunks);
    any = true;
  }
  if (!any) return TRANSCRIBE_STATUS_OK;
  if (reset_graph_ctx(s.compute_ctx, 16) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const QwenAsrBatchedEncoderGraph g =
      build_encoder_graph_batched(s.compute_ctx.ctx, m.weights, hp, n_chunks_max, n, s.flash_enc);
  if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (ensure_sched(s, m) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const int32_t M = hp.enc_num_mel_bins, L = 2 * hp.enc_n_window, P = g.padded_len;
  const size_t block = static_cast<size_t>(M) * L;
  std::vector<float> mel(static_cast<size_t>(n) * n_chunks_max * block, 0.0f), chunks;
  for (int32_t b = 0; b < n; ++b) {
    const Utterance& x = u[static_cast<size_t>(b)];
    if (!x.valid) continue;
    split_mel_chunks(x.features, M, x.n_frames, x.plan, chunks);
    std::copy(chunks.begin(), chunks.end(), mel.begin() + static_cast<std::ptrdiff_t>(b * n_chunks_max * block));
  }
  upload(g.mel_in, mel.data(), mel.size() * sizeof(float));
  const std::vector<float> pos = sinusoid_position_table(hp.enc_d_model, g.per_chunk_aftercnn, 10000.0);
  upload(g.pos_emb, pos.data(), pos.size() * sizeof(float));
  std::vector<float> mask(static_cast<size_t>(n) * P * P, -INFINITY);
  for (int32_t b = 0; b < n; ++b) {
    const Utterance& x = u[static_cast<size_t>(b)];
    const int32_t valid = x.valid ? std::max(x.n_audio, 1) : 1;
    for (int32_t r = 0; r < P; ++r)
      std::fill_n(mask.begin() + static_cast<std::ptrdiff_t>((static_cast<size_t>(b) * P + r) * P), valid, 0.0f);
  }
  if (g.attn_mask->type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> h(mask.size());
    for (size_t i = 0; i < mask.size(); ++i) h[i] = ggml_fp32_to_fp16(mask[i]);
    upload(g.attn_mask, h.data(), h.size() * sizeof(ggml_fp16_t));
  } else {
    upload(g.attn_mask, mask.data(), mask.size() * sizeof(float));
  }
  set_threads(s, m);
  t0 = ggml_time_us();
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  enc_us += ggml_time_us() - t0;
  const size_t O = static_cast<size_t>(hp.enc_output_dim);
  std::vector<float> out(O * P * static_cast<size_t>(n));
  ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
  for (int32_t b = 0; b < n; ++b) {
    Utterance& x = u[static_cast<size_t>(b)];
    if (!x.valid) continue;
    const auto begin = out.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(b) * P * O);
    x.enc_out.assign(begin, begin + static_cast<std::ptrdiff_t>(x.n_audio * O));
  }
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status prefill_batched(QwenAsrSession& s, const QwenAsrModel& m, std::vector<Utterance>& u, int32_t T_max,
                                  int32_t A_max) {
  const QwenAsrHParams& hp = m.hparams;
  const auto n = static_cast<int32_t>(u.size());
  if (T_max == 0) return TRANSCRIBE_STATUS_OK;
  if (reset_graph_ctx(s.compute_ctx, 32) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const QwenAsrBatchedPrefillGraph g =
      build_prefill_graph_batched(s.compute_ctx.ctx, m.weights, hp, s.kv_batched, T_max, A_max, n, s.flash_dec);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const size_t H = static_cast<size_t>(hp.dec_hidden), T = static_cast<size_t>(T_max), N = static_cast<size_t>(n);
  std::vector<int32_t> ids(T * N, 0), last(N, 0), pos(T);
  std::vector<float> dense(H * T * N, 0.0f), keep(T * N, 1.0f);
  std::vector<int64_t> rows(T * N);
  constexpr int32_t kPrefix = 9;
  for (size_t b = 0; b < N; ++b) {
    for (size_t t = 0; t < T; ++t) rows[b * T + t] = static_cast<int64_t>(t);
    const Utterance& x = u[b];
    if (!x.valid) continue;
    std::copy(x.prompt.begin(), x.prompt.end(), ids.begin() + static_cast<std::ptrdiff_t>(b * T));
    for (int32_t i = 0; i < x.n_audio; ++i) {
      const size_t row = b * T + kPrefix + static_cast<size_t>(i);
      std::copy_n(x.enc_out.begin() + static_cast<std::ptrdiff_t>(i * H), H,
                  dense.begin() + static_cast<std::ptrdiff_t>(row * H));
      keep[row] = 0.0f;
    }
    last[b] = x.T_prompt - 1;
  }
  for (size_t t = 0; t < T; ++t) pos[t] = static_cast<int32_t>(t);
  std::vector<ggml_fp16_t> mask(T * T);
  causal_lm::build_prefill_mask(mask.data(), T_max, T_max, 0);
  upload(g.input_ids, ids.data(), ids.size() * sizeof(int32_t));
  upload(g.audio_dense, dense.data(), dense.size() * sizeof(float));
  upload(g.keep_mask, keep.data(), keep.size() * sizeof(float));
  upload(g.positions, pos.data(), pos.size() * sizeof(int32_t));
  upload(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
  upload(g.kv_idx, rows.data(), rows.size() * sizeof(int64_t));
  upload(g.last_idx, last.data(), last.size() * sizeof(int32_t));
  set_threads(s, m);
  if (ggml_backend_sched_graph_compute(s.sched, g.graph) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  std::vector<int32_t> first(N);
  ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
  for (size_t b = 0; b < N; ++b) u[b].first = first[b];
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status batched(QwenAsrSession& s, const QwenAsrModel& m, const float* const* pcm, const int32_t* n_samples,
                          int32_t n, const transcribe_run_params* params) {
  const QwenAsrHParams& hp = m.hparams;
  debug::init_dump_dir();
  std::vector<int32_t> suffix;
  const bool hinted = params != nullptr && params->language != nullptr && params->language[0] != '\0';
  if (hinted && build_language_hint(m.tokenizer_, params->language, suffix) != TRANSCRIBE_STATUS_OK)
    return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
  std::vector<Utterance> u(static_cast<size_t>(n));
  int64_t mel_us = 0, enc_us = 0;
  if (transcribe_status st = encode_all_batched(s, m, pcm, n_samples, u, mel_us, enc_us); st != TRANSCRIBE_STATUS_OK)
    return st;
  const int32_t n_ctx_eff = effective_context(s.n_ctx, hp.dec_max_position_embeddings);
  int32_t T_max = 0, A_max = 1, n_valid = 0;
  for (int32_t b = 0; b < n; ++b) {
    Utterance& x = u[static_cast<size_t>(b)];
    if (!x.valid) continue;
    std::vector<int64_t> audio_positions;
    build_prompt(hp, m.chat_ids, x.n_audio, hinted ? &suffix : nullptr, x.prompt, audio_positions);
    x.T_prompt = static_cast<int32_t>(x.prompt.size());
    if (x.T_prompt + kBudget > n_ctx_eff) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
                 "qwen3_asr run_batch: utterance %d input too long — %d audio + %d prompt tokens exceed the %d-token "
                 "context. See transcribe_capabilities.max_audio_ms.",
                 b, x.n_audio, x.T_prompt - x.n_audio, n_ctx_eff);
      x.valid = 0;
      x.status = TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
      continue;
    }
    T_max = std::max(T_max, x.T_prompt);
    A_max = std::max(A_max, x.n_audio);
    ++n_valid;
  }
  if (T_max == 0) {
    for (const Utterance& x : u) {
      UtteranceResult entry;
      entry.status = static_cast<uint32_t>(x.status);
      s.batch_results.push_back(std::move(entry));
    }
    return TRANSCRIBE_STATUS_OK;
  }
  const int32_t kv_len = cache_rows(T_max + kBudget, n_ctx_eff);
  if (s.kv_batched.k != nullptr && s.kv_batched_n_seq == n && s.kv_batched_n_ctx == kv_len) {
    ggml_backend_buffer_clear(s.kv_batched.buffer, 0);
  } else {
    causal_lm::kv_free(s.kv_batched);
    if (!causal_lm::kv_init_batched(s.kv_batched, m.backend_selection.primary, kv_len, hp.dec_n_kv_heads,
                                    hp.dec_head_dim, hp.dec_n_layers, n, s.kv_type == 1 ? 0 : 1)) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
                 "qwen3_asr run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of "
                 "memory. Lower transcribe_session_params.n_ctx or the batch size.",
                 kv_len, n);
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    s.kv_batched_n_seq = n;
    s.kv_batched_n_ctx = kv_len;
  }
  if (transcribe_status st = prefill_batched(s, m, u, T_max, A_max); st != TRANSCRIBE_STATUS_OK) return st;
  causal_lm::BatchState state;
  std::vector<std::vector<int32_t>> generated(static_cast<size_t>(n));
  for (const Utterance& x : u) {
    state.active.push_back(x.valid);
    state.last_token.push_back(x.first);
    state.n_past.push_back(x.T_prompt);
  }
  for (int32_t b = 0; b < n; ++b)
    if (u[static_cast<size_t>(b)].valid) generated[static_cast<size_t>(b)].push_back(u[static_cast<size_t>(b)].first);
  if (reset_graph_ctx(s.compute_ctx, 16) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const QwenAsrBatchedStepGraph g =
      build_step_graph_batched(s.compute_ctx.ctx, m.weights, hp, s.kv_batched, kv_len, n, s.flash_dec);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  EncDecStepIO io;
  io.token_ids = g.input_ids;
  io.pos_ids = g.position;
  io.kv_idx = g.kv_idx;
  io.self_mask = g.mask;
  io.next_tokens = g.argmax;
  io.graph = g.graph;
  causal_lm::DecodeStats stats;
  std::vector<uint8_t> truncated;
  if (transcribe_status st = causal_lm::decode_batched(&s, s.sched, io, n, kv_len, hp.eos_id, kBudget, state,
                                                       generated, &stats, &truncated);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  const int64_t share = std::max(n_valid, 1);
  for (int32_t b = 0; b < n; ++b) {
    const Utterance& x = u[static_cast<size_t>(b)];
    UtteranceResult entry;
    if (!x.valid) {
      entry.status = static_cast<uint32_t>(x.status);
    } else {
      make_utterance_result(entry, m, std::move(generated[static_cast<size_t>(b)]), hinted, n_samples[b]);
      if (truncated[static_cast<size_t>(b)] != 0) {
        entry.status = TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
        s.was_truncated = true;
      }
      entry.mel_us = mel_us / share;
      entry.encode_us = enc_us / share;
      entry.decode_us = stats.elapsed_us / share;
    }
    s.batch_results.push_back(std::move(entry));
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params) {
  auto* s = static_cast<QwenAsrSession*>(session);
  if (n < 1 || s == nullptr || pcm == nullptr || n_samples == nullptr || s->model == nullptr)
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto& m = *static_cast<const QwenAsrModel*>(s->model);
  if (m.backend_selection.backends.empty() || !m.mel_frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  debug::init_dump_dir();
  if (!s->flash_dec || n < 2 || debug::dump_enabled()) return per_utterance(*s, pcm, n_samples, n, params);
  return batched(*s, m, pcm, n_samples, n, params);
}

}  // namespace transcribe::qwen3_asr
