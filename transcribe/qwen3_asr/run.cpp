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
#include "qwen3_asr/lm_run.hpp"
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
  LmSession lm = lm_session(*s);
  std::vector<int32_t> generated;
  const transcribe_status st = decode_one(lm, lm_model(m), prompt, s->enc_out, n_audio, 9, kLmWording, generated);
  if (st != TRANSCRIBE_STATUS_OK && st != TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) return st;
  UtteranceResult r;
  make_utterance_result(r, m, std::move(generated), hinted, n_samples);
  s->full_text = std::move(r.full_text);
  s->raw_text = std::move(r.raw_text);
  s->language = std::move(r.language);
  s->segments = std::move(r.segments);
  s->timestamp_kind = 0;
  s->has_result = true;
  s->decode_us = ggml_time_us() - decode_start;
  return st;
}

}  // namespace transcribe::qwen3_asr
