// Several utterances in one call: one encoder graph, one prefill graph and
// one step graph for all of them, or one single run after another where the
// batched graphs cannot serve.
#include <algorithm>
#include <cmath>
#include <vector>

#include "blocks/audio_lm/decoder.hpp"
#include "blocks/audio_lm/driver.hpp"
#include "blocks/batch.hpp"
#include "blocks/dump.hpp"
#include "core/backend.hpp"
#include "core/log.hpp"
#include "qwen3_asr/arch.hpp"
#include "qwen3_asr/encoder.hpp"
#include "qwen3_asr/prompt.hpp"

namespace transcribe::qwen3_asr {

namespace {

// One clip's way through the encoder: features and n_frames come from the mel pass, plan and
// n_audio from the chunk plan, enc_out from the graph's output. A clip that drops out keeps its
// slot with valid at 0, so index b means the same clip in every phase.
struct Utterance {
  uint8_t valid = 0;
  int32_t status = 1;
  std::vector<float> features;
  int32_t n_frames = 0;
  QwenAsrChunkPlan plan;
  int32_t n_audio = 0;
  std::vector<float> enc_out;
};

void upload(ggml_tensor* t, const void* data, size_t bytes) { ggml_backend_tensor_set(t, data, 0, bytes); }

// Takes the clips through mel, one padded encoder graph and back into their own enc_out. A clip
// that yields no features is marked invalid and the rest go on, while a failed graph build,
// allocation or compute ends the call for them all. mel_us and enc_us are added to, not set.
transcribe_status encode_all_batched(QwenAsrSession& s, const QwenAsrModel& m, const float* const* pcm,
                                     const int32_t* n_samples, std::vector<Utterance>& u, int64_t& mel_us,
                                     int64_t& enc_us) {
  const audio_lm::HParams& hp = m.hparams;
  const auto n = static_cast<int32_t>(u.size());
  const int32_t threads = batch_workers(s.n_threads);
  int64_t t0 = ggml_time_us();
  run_parallel(n, threads, [&](int32_t i) {
    Utterance& x = u[static_cast<size_t>(i)];
    if (pcm[i] == nullptr || n_samples[i] < 1) return true;
    int32_t n_mels = 0;
    // The final 1 keeps each front end on a single thread, since the clips themselves are spread
    // over the workers. Each worker writes only its own u[i], so no lock is needed.
    if (clip_features(*m.mel_frontend, hp, pcm[i], n_samples[i], x.features, n_mels, x.n_frames, 1) ==
        TRANSCRIBE_STATUS_OK)
      x.valid = 1;
    return true;
  });
  mel_us += ggml_time_us() - t0;
  // The longest clip sizes the graph for all. With 100-frame chunks, clips of 250 and 90 frames
  // need 3 and 1 chunks, so both get 3 slots.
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
  // With no usable clip there is nothing to build: the call succeeds and leaves the items invalid.
  if (!any) return TRANSCRIBE_STATUS_OK;
  if (reset_graph_ctx(s.compute_ctx, 16) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const QwenAsrBatchedEncoderGraph g =
      build_encoder_graph_batched(s.compute_ctx, m.weights, hp, n_chunks_max, n, s.flash_enc);
  if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (ensure_sched(s, m) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_backend_sched_reset(s.sched);
  // Allocation gives the input tensors their memory, so it has to come before the uploads below.
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const int32_t M = hp.enc_num_mel_bins, L = 2 * hp.enc_n_window, P = g.padded_len;
  const size_t block = static_cast<size_t>(M) * L;
  // Zero-filled, so invalid clips and the slots after a short clip's last chunk go through the
  // convolutions as zeros; the mask later keeps valid rows from attending to them.
  std::vector<float> mel(static_cast<size_t>(n) * n_chunks_max * block, 0.0f), chunks;
  for (int32_t b = 0; b < n; ++b) {
    const Utterance& x = u[static_cast<size_t>(b)];
    if (!x.valid) continue;
    split_mel_chunks(x.features, M, x.n_frames, x.plan, chunks);
    // Clip b starts at chunk slot b * n_chunks_max, the order on which the graph's reshape to one
    // block of rows per clip relies.
    std::copy(chunks.begin(), chunks.end(), mel.begin() + static_cast<std::ptrdiff_t>(b * n_chunks_max * block));
  }
  upload(g.mel_in, mel.data(), mel.size() * sizeof(float));
  const std::vector<float> pos = sinusoid_position_table(hp.enc_d_model, g.per_chunk_aftercnn, 10000.0);
  upload(g.pos_emb, pos.data(), pos.size() * sizeof(float));
  std::vector<float> mask;
  mask.reserve(static_cast<size_t>(n) * P * P);
  const int32_t window = attention_window(hp);
  for (int32_t b = 0; b < n; ++b) {
    const Utterance& x = u[static_cast<size_t>(b)];
    // An invalid clip still gets one open column, because a row of nothing but -inf would turn
    // into NaN in the softmax. Its output is dropped below.
    const std::vector<float> one = window_mask(P, x.valid ? std::max(x.n_audio, 1) : 1, window);
    mask.insert(mask.end(), one.begin(), one.end());
  }
  // The flash-attention graph declares its mask as F16, so the upload follows the tensor's type;
  // -inf survives the conversion.
  if (g.attn_mask->type == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> h(mask.size());
    for (size_t i = 0; i < mask.size(); ++i) h[i] = ggml_fp32_to_fp16(mask[i]);
    upload(g.attn_mask, h.data(), h.size() * sizeof(ggml_fp16_t));
  } else {
    upload(g.attn_mask, mask.data(), mask.size() * sizeof(float));
  }
  set_threads(s, m);
  t0 = ggml_time_us();
  if (backend::sched_compute(s.sched, g.graph, s.n_threads, s.thread_choice) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  enc_us += ggml_time_us() - t0;
  const size_t O = static_cast<size_t>(hp.enc_output_dim);
  std::vector<float> out(O * P * static_cast<size_t>(n));
  ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
  for (int32_t b = 0; b < n; ++b) {
    Utterance& x = u[static_cast<size_t>(b)];
    if (!x.valid) continue;
    const auto begin = out.begin() + static_cast<std::ptrdiff_t>(static_cast<size_t>(b) * P * O);
    // Only a clip's last chunk can be short, so its real rows are the first n_audio of its P and
    // one contiguous copy takes them all.
    x.enc_out.assign(begin, begin + static_cast<std::ptrdiff_t>(x.n_audio * O));
  }
  return TRANSCRIBE_STATUS_OK;
}

// Builds the language hint first, so that a failure there costs no encoding, then encodes the
// clips, gives each valid one its prompt and hands them together to answer_items.
transcribe_status batched(QwenAsrSession& s, const QwenAsrModel& m, const float* const* pcm, const int32_t* n_samples,
                          int32_t n, const transcribe_run_params* params) {
  const audio_lm::HParams& hp = m.hparams;
  debug::init_dump_dir();
  std::vector<int32_t> suffix;
  const bool hinted = params != nullptr && params->language != nullptr && params->language[0] != '\0';
  if (hinted)
    if (transcribe_status st = build_language_hint(m.tokenizer_, params->language, suffix); st != TRANSCRIBE_STATUS_OK)
      return st;
  std::vector<Utterance> u(static_cast<size_t>(n));
  int64_t mel_us = 0, enc_us = 0;
  const int64_t t_enc = ggml_time_us();
  if (transcribe_status st = encode_all_batched(s, m, pcm, n_samples, u, mel_us, enc_us); st != TRANSCRIBE_STATUS_OK)
    return st;
  // Covers the graph build, the uploads and the readback too, so it exceeds the sum of mel_us and
  // enc_us.
  const int64_t enc_pass_us = ggml_time_us() - t_enc;
  std::vector<LmItem> items(static_cast<size_t>(n));
  for (size_t b = 0; b < items.size(); ++b) {
    Utterance& x = u[b];
    LmItem& it = items[b];
    it.valid = x.valid;
    if (!x.valid) continue;
    std::vector<int64_t> audio_positions;
    build_prompt(hp, m.chat_ids, x.n_audio, hinted ? &suffix : nullptr, it.prompt, audio_positions);
    // Moved to spare a copy of the encoder output; nothing reads u after this loop.
    it.audio = std::move(x.enc_out);
    it.n_audio = x.n_audio;
  }
  LmSession lm = lm_session(s);
  LmBatchStats stats;
  // The callback looks up n_samples by b, so items must keep one entry per input clip, invalid
  // ones included.
  if (transcribe_status st = answer_items(
          lm, lm_model(m), items, 9, kLmWording, mel_us, enc_us,
          [&](UtteranceResult& entry, int32_t b, std::vector<int32_t> generated) {
            make_utterance_result(entry, m, std::move(generated), hinted, n_samples[b]);
          },
          stats);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (env::flag("TRANSCRIBE_PERF_DEBUG")) {
    const int32_t shown = std::max(stats.n_valid, 1);
    log_printf(TRANSCRIBE_LOG_LEVEL_DEBUG,
               "qwen3_asr run_batch: n=%d valid=%d max_n_kv=%d steps=%d (all phases batched x%d)\n  enc_pass=%.1fms "
               "(mel=%.1f parallel + enc_compute=%.1f, 1 graph)\n  prefill_pass=%.1fms (1 batched graph: "
               "build/sched/compute/readback)\n  step_loop=%.1fms (%.2fms/step)",
               n, shown, stats.kv_len, stats.steps, shown, enc_pass_us / 1e3, mel_us / 1e3, enc_us / 1e3,
               stats.prefill_us / 1e3, stats.loop_us / 1e3,
               stats.steps > 0 ? stats.loop_us / 1e3 / stats.steps : 0.0);
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// The ready test guards what the batched path uses unchecked: encode_all_batched dereferences
// mel_frontend without looking.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params) {
  return run_batch_entry<QwenAsrSession, QwenAsrModel>(
      session, pcm, n_samples, n, params,
      {.ready = [](const QwenAsrModel& m) {
         return !m.backend_selection.backends.empty() && m.mel_frontend.has_value();
       },
       .run = &run,
       .batched = &batched});
}

}  // namespace transcribe::qwen3_asr
