// One utterance: features, the chunked encoder, the chat prompt with the
// audio rows in place, one prefill and greedy steps through one step graph.
#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "blocks/dump.hpp"
#include "core/log.hpp"
#include "qwen3_asr/arch.hpp"
#include "qwen3_asr/decoder.hpp"
#include "qwen3_asr/encoder.hpp"
#include "qwen3_asr/prompt.hpp"

namespace transcribe::qwen3_asr {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

transcribe_status fail(transcribe_status st, const char* format, ...) __attribute__((format(printf, 2, 3)));
transcribe_status fail(transcribe_status st, const char* format, ...) {
  char text[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(text, sizeof text, format, ap);
  va_end(ap);
  log_printf(kErr, "%s", text);
  return st;
}

std::vector<ggml_fp16_t> to_f16(const std::vector<float>& v) {
  std::vector<ggml_fp16_t> out(v.size());
  for (size_t i = 0; i < v.size(); ++i) out[i] = ggml_fp32_to_fp16(v[i]);
  return out;
}

void upload_mask(ggml_tensor* t, const std::vector<float>& values) {
  if (t->type == GGML_TYPE_F16) {
    const std::vector<ggml_fp16_t> h = to_f16(values);
    ggml_backend_tensor_set(t, h.data(), 0, h.size() * sizeof(ggml_fp16_t));
  } else {
    ggml_backend_tensor_set(t, values.data(), 0, values.size() * sizeof(float));
  }
}

void dump_encoder(const QwenAsrEncoderGraph& g, int32_t n_layers) {
  if (!debug::dump_enabled()) return;
  auto one = [](const ggml_tensor* t, const char* name) {
    if (t != nullptr) debug::dump_tensor(name, t, name);
  };
  one(g.subsample_out, "enc.subsample");
  one(g.pos_add_out, "enc.pos_add");
  one(g.block0_out, "enc.block.0");
  one(n_layers > 1 ? g.last_block_out : g.block0_out, "enc.block.last");
  one(g.ln_post_out, "enc.ln_post");
  one(g.proj_out, "enc.proj");
}

void dump_decoder(const QwenAsrPrefillGraph& g, int32_t n_layers) {
  if (!debug::dump_enabled()) return;
  auto one = [](const ggml_tensor* t, const char* name) {
    if (t != nullptr) debug::dump_tensor(name, t, name);
  };
  one(g.token_emb, "dec.token_emb");
  one(g.audio_injected, "dec.audio_injected");
  one(g.out_before_head, "dec.out_before_head");
  one(g.logits_raw, "dec.logits_raw");
  one(g.block0_out, "dec.block.0");
  one(n_layers > 1 ? g.last_block_out : g.block0_out, "dec.block.last");
}

// Features, plan, encoder graph and compute; the rows land in s.enc_out.
transcribe_status encode(QwenAsrSession& s, const QwenAsrModel& m, const float* pcm, int32_t n_samples,
                         int32_t& n_audio) {
  const QwenAsrHParams& hp = m.hparams;
  int64_t t0 = ggml_time_us();
  int32_t n_mels = 0, n_frames = 0;
  if (transcribe_status st = m.mel_frontend->compute(pcm, static_cast<size_t>(n_samples), s.features, n_mels, n_frames,
                                                     s.n_threads);
      st != TRANSCRIBE_STATUS_OK)
    return fail(st, "qwen3_asr run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
  s.mel_us = ggml_time_us() - t0;
  if (debug::dump_enabled()) {
    const int64_t shape[] = {n_mels, n_frames};
    debug::dump_host_f32("enc.mel.in", s.features.data(), static_cast<int64_t>(s.features.size()), shape, 2,
                         "frontend.mel.norm");
  }
  const QwenAsrChunkPlan plan = make_chunk_plan(n_frames, hp);
  if (plan.n_chunks < 1)
    return fail(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "qwen3_asr run: encoder timing is degenerate (n_mel_frames=%d)",
                n_frames);
  if (reset_graph_ctx(s.compute_ctx, 16) != TRANSCRIBE_STATUS_OK)
    return fail(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "qwen3_asr run: ggml_init for compute_ctx failed");
  const QwenAsrEncoderGraph g = build_encoder_graph(s.compute_ctx.ctx, m.weights, hp, plan, s.flash_enc);
  if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (ensure_sched(s, m) != TRANSCRIBE_STATUS_OK)
    return fail(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "qwen3_asr run: ggml_backend_sched_new failed");
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph))
    return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "qwen3_asr run: encoder graph allocation failed — out of memory.");
  std::vector<float> chunks;
  split_mel_chunks(s.features, n_mels, n_frames, plan, chunks);
  ggml_backend_tensor_set(g.mel_in, chunks.data(), 0, chunks.size() * sizeof(float));
  const std::vector<float> pos = sinusoid_position_table(hp.enc_d_model, plan.per_chunk_aftercnn, 10000.0);
  ggml_backend_tensor_set(g.pos_emb, pos.data(), 0, pos.size() * sizeof(float));
  upload_mask(g.attn_mask, zero_square_mask(plan));
  set_threads(s, m);
  t0 = ggml_time_us();
  if (const ggml_status r = ggml_backend_sched_graph_compute(s.sched, g.graph); r != GGML_STATUS_SUCCESS)
    return fail(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "qwen3_asr run: encoder graph compute failed (%d)",
                static_cast<int>(r));
  s.encode_us = ggml_time_us() - t0;
  dump_encoder(g, hp.enc_n_layers);
  n_audio = static_cast<int32_t>(g.output->ne[1]);
  s.enc_out.resize(static_cast<size_t>(hp.enc_output_dim) * n_audio);
  ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
  return TRANSCRIBE_STATUS_OK;
}

// A cache of at least `rows` rows, cleared; grown, never shrunk.
transcribe_status ready_cache(QwenAsrSession& s, const QwenAsrModel& m, int32_t rows) {
  const QwenAsrHParams& hp = m.hparams;
  if (s.kv.k != nullptr && s.kv.n_ctx >= rows) {
    ggml_backend_buffer_clear(s.kv.buffer, 0);
    s.kv.n_past = s.kv.n_filled = 0;
    return TRANSCRIBE_STATUS_OK;
  }
  causal_lm::kv_free(s.kv);
  if (causal_lm::kv_init(s.kv, m.backend_selection.primary, rows, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                         s.kv_type == 1 ? 0 : 1))
    return TRANSCRIBE_STATUS_OK;
  return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
              "qwen3_asr run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
              "memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
              rows, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers);
}

// Prefill of the whole prompt; the first generated token.
transcribe_status prefill(QwenAsrSession& s, const QwenAsrModel& m, const std::vector<int32_t>& prompt,
                          int32_t n_audio, int32_t& first) {
  const QwenAsrHParams& hp = m.hparams;
  const auto T = static_cast<int32_t>(prompt.size());
  const int32_t prefix = n_audio > 0 ? 9 : 0, suffix = T - prefix - n_audio;
  const bool last_only = !debug::dump_enabled();
  const QwenAsrPrefillGraph g = build_prefill_graph(s.compute_ctx.ctx, m.weights, hp, s.kv, T, n_audio, prefix, suffix,
                                                    s.flash_dec, last_only, 0, 1);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph))
    return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                "qwen3_asr run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.",
                T);
  ggml_backend_tensor_set(g.input_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.enc_out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
  std::vector<int32_t> pos(static_cast<size_t>(T));
  for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
  causal_lm::build_prefill_mask(mask.data(), T, T, 0);
  ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
  if (const ggml_status r = ggml_backend_sched_graph_compute(s.sched, g.graph); r != GGML_STATUS_SUCCESS)
    return fail(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "qwen3_asr run: prefill graph compute failed (%d)",
                static_cast<int>(r));
  s.kv.n_past = s.kv.n_filled = T;
  dump_decoder(g, hp.dec_n_layers);
  std::vector<float> logits(static_cast<size_t>(hp.dec_vocab_size));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  first = 0;
  if (logits.size() >= 2)
    for (size_t i = 1; i < logits.size(); ++i)
      if (logits[i] > logits[static_cast<size_t>(first)]) first = static_cast<int32_t>(i);
  return TRANSCRIBE_STATUS_OK;
}

// Greedy steps after the first token until the end token or the budget.
transcribe_status generate(QwenAsrSession& s, const QwenAsrModel& m, int32_t T_prompt, int32_t max_n_kv,
                           std::vector<int32_t>& generated) {
  const QwenAsrHParams& hp = m.hparams;
  if (reset_graph_ctx(s.compute_ctx, 8) != TRANSCRIBE_STATUS_OK)
    return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "qwen3_asr step: compute context allocation failed — out of memory.");
  const QwenAsrStepGraph g = build_step_graph(s.compute_ctx.ctx, m.weights, hp, s.kv, max_n_kv, s.flash_dec);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph))
    return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                "qwen3_asr step: decode graph allocation failed — out of memory. Lower "
                "transcribe_session_params.n_ctx or shorten the audio.");
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  int32_t p = T_prompt;
  const int32_t end = std::max(max_n_kv, T_prompt);
  while (generated.back() != hp.eos_id) {
    if (static_cast<int32_t>(generated.size()) >= kBudget || p == end) break;
    const int32_t token = generated.back();
    const int64_t row = p;
    ggml_backend_tensor_set(g.input_id, &token, 0, sizeof token);
    ggml_backend_tensor_set(g.position, &p, 0, sizeof p);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    if (p == T_prompt)
      std::fill_n(mask.begin(), std::min(T_prompt + 1, max_n_kv), open);
    else
      mask[static_cast<size_t>(p)] = open;
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (const ggml_status r = ggml_backend_sched_graph_compute(s.sched, g.graph); r != GGML_STATUS_SUCCESS)
      return fail(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "qwen3_asr step: graph compute failed (%d)", static_cast<int>(r));
    int32_t next = 0;
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    generated.push_back(next);
    ++p;
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  auto* s = static_cast<QwenAsrSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1 || s->model == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto& m = *static_cast<const QwenAsrModel*>(s->model);
  if (m.backend_selection.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
    s->was_aborted = true;
    return TRANSCRIBE_STATUS_ABORTED;
  }
  std::vector<int32_t> suffix;
  const bool hinted = params != nullptr && params->language != nullptr && params->language[0] != '\0';
  if (hinted)
    if (transcribe_status st = build_language_hint(m.tokenizer_, params->language, suffix); st != TRANSCRIBE_STATUS_OK)
      return st;
  debug::init_dump_dir();
  s->reset_results();
  if (!m.mel_frontend) return fail(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "qwen3_asr run: model has no MelFrontend");
  const QwenAsrHParams& hp = m.hparams;
  int32_t n_audio = 0;
  if (transcribe_status st = encode(*s, m, pcm, n_samples, n_audio); st != TRANSCRIBE_STATUS_OK) return st;
  const int64_t decode_start = ggml_time_us();
  std::vector<int32_t> prompt;
  std::vector<int64_t> audio_positions;
  build_prompt(hp, m.chat_ids, n_audio, hinted ? &suffix : nullptr, prompt, audio_positions);
  const auto T = static_cast<int32_t>(prompt.size());
  const int32_t n_ctx_eff = effective_context(s->n_ctx, hp.dec_max_position_embeddings);
  const int32_t need = T + kBudget;
  if (need > n_ctx_eff)
    return fail(TRANSCRIBE_STATUS_AUDIO_TOO_LONG,
                "qwen3_asr run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it "
                "into segments.",
                n_audio, T - n_audio, n_ctx_eff, need);
  const int32_t kv_len = cache_rows(need, n_ctx_eff);
  if (transcribe_status st = ready_cache(*s, m, kv_len); st != TRANSCRIBE_STATUS_OK) return st;
  const int32_t max_n_kv = cache_rows(need, s->kv.n_ctx);
  std::vector<int32_t> generated(1);
  if (transcribe_status st = prefill(*s, m, prompt, n_audio, generated[0]); st != TRANSCRIBE_STATUS_OK) return st;
  if (transcribe_status st = generate(*s, m, T, max_n_kv, generated); st != TRANSCRIBE_STATUS_OK) return st;
  const bool truncated = generated.back() != hp.eos_id;
  if (truncated) {
    s->was_truncated = true;
    log_printf(TRANSCRIBE_LOG_LEVEL_WARN,
               "qwen3_asr run: output truncated at %d tokens — decode reached the generation budget before "
               "end-of-stream; the transcript may be incomplete.",
               static_cast<int>(generated.size()));
  }
  UtteranceResult r;
  make_utterance_result(r, m, std::move(generated), hinted, n_samples);
  s->full_text = std::move(r.full_text);
  s->raw_text = std::move(r.raw_text);
  s->language = std::move(r.language);
  s->segments = std::move(r.segments);
  s->timestamp_kind = 0;
  s->has_result = true;
  s->decode_us = ggml_time_us() - decode_start;
  return truncated ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::qwen3_asr
