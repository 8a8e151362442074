// PCM to audio rows: 30-second windows through the Whisper-style encoder,
// the frames that cover real audio kept, merged and mapped by the adaptor.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "blocks/dump.hpp"
#include "blocks/graph.hpp"
#include "blocks/whisper_encoder/encoder.hpp"
#include "core/log.hpp"
#include "moss/model.hpp"
#include "moss/prompt.hpp"
#include "moss/run.hpp"

namespace transcribe::moss {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// One window's encoder frames (frame-major, D each) into `frames`; the first
// window's features and stages go to the dump folder when `dump` is set.
transcribe_status encode_window(MossSession& s, const MossModel& m, const std::vector<float>& window,
                                std::vector<float>& frames, int32_t& T_out, bool dump, int64_t* mel_us,
                                int64_t* encode_us) {
  int64_t t0 = ggml_time_us();
  std::vector<float> mel;
  int32_t bands = 0, n_frames = 0;
  const transcribe_status st = m.frontend->compute(window.data(), window.size(), mel, bands, n_frames, s.n_threads);
  if (st != TRANSCRIBE_STATUS_OK) {
    log_printf(kErr, "moss encode: mel compute failed (%s)", transcribe_status_string(st));
    return st;
  }
  // Added, not assigned: encode calls this once per window and the total must cover them all.
  if (mel_us != nullptr) *mel_us += ggml_time_us() - t0;
  if (dump) {
    const int64_t shape[2] = {bands, n_frames};
    debug::dump_host_f32("enc.mel.in", mel.data(), static_cast<int64_t>(mel.size()), shape, 2, "frontend.mel.norm");
  }
  // The stride-2 convolution pairs the frames: an odd count has no whole output.
  if (n_frames < 1 || n_frames % 2 != 0) {
    log_printf(kErr, "moss encoder: invalid n_mel_frames=%d", n_frames);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // The convolution halves the frames, and each encoder frame needs a position of its own: 3000
  // mel frames ask for 1500 positions.
  if (n_frames / 2 > m.enc_hp.enc_max_source_positions) {
    log_printf(kErr, "moss encoder: T_enc=%d exceeds max_source_positions=%d", n_frames / 2,
               m.enc_hp.enc_max_source_positions);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // The front end stores one band's frames together, while the encoder input takes one frame's
  // bands together, so the matrix is transposed. With 80 bands and 3000 frames, band 2 of frame 5
  // moves from 2 * 3000 + 5 = 6005 to 5 * 80 + 2 = 402.
  s.mel.assign(static_cast<size_t>(n_frames) * static_cast<size_t>(bands), 0.0f);
  for (int32_t b = 0; b < bands; ++b)
    for (int32_t f = 0; f < n_frames; ++f)
      s.mel[static_cast<size_t>(f) * bands + b] = mel[static_cast<size_t>(b) * n_frames + f];
  t0 = ggml_time_us();
  if (!encdec::reset_graph_ctx(s.compute_ctx, 16u << 20)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  whisper_encoder::EncoderGraph g;
  whisper_encoder::build_encoder_graph(g, s.compute_ctx, m.weights.enc, m.enc_hp, n_frames, s.flash_enc);
  if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // The scheduler may still hold the previous graph's allocation, so it is reset before this one
  // is allocated. The input can be filled only after that, since its tensor has no memory before.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  ggml_backend_tensor_set(g.input, s.mel.data(), 0, s.mel.size() * sizeof(float));
  int64_t us = 0;
  if (transcribe_status st = compute(s, m, g.graph, "moss encode: encoder graph compute failed", us);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (dump) {
    debug::dump_tensor("enc.pos_add.out", g.embed_out, "enc.pos_add");
    debug::dump_tensor("enc.block.0.out", g.first_block_out, "enc.block.0");
    char name[48];
    std::snprintf(name, sizeof name, "enc.block.%zu.out", g.block_outs.size() - 1);
    debug::dump_tensor(name, g.last_block_out, "enc.block.last");
    debug::dump_tensor("enc.ln_post.out", g.final_out, "enc.ln_post");
  }
  // ne[1] counts the frames, and each frame's floats are contiguous, so the flat copy is already
  // frame-major. The resize matters because the caller reuses the vector for every window.
  T_out = static_cast<int32_t>(g.output->ne[1]);
  frames.resize(static_cast<size_t>(ggml_nelements(g.output)));
  ggml_backend_tensor_get(g.output, frames.data(), 0, frames.size() * sizeof(float));
  if (encode_us != nullptr) *encode_us += ggml_time_us() - t0;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Stacks each group of merge frames into one row, then applies two linear layers with SiLU between
// them and a layer norm. A T_trim below 1, or one that is no multiple of merge, returns with graph
// still null, which encode checks before use.
AdaptorGraph build_adaptor_graph(ggml_context* ctx, const MossWeights& w, const MossHParams& hp, int32_t T_trim) {
  AdaptorGraph g;
  const int32_t merge = hp.audio_merge_size;
  if (ctx == nullptr || T_trim < 1 || merge < 1 || T_trim % merge != 0) {
    log_printf(kErr, "moss adaptor: invalid T_trim=%d (merge=%d)", T_trim, merge);
    return g;
  }
  g.T_out = T_trim / merge;
  const int64_t D = hp.enc_d_model;
  g.input = encdec::input(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, T_trim), "enc.merge.in");
  // Frames lie one after another in memory, so a reshape alone puts neighbours side by side: with
  // D = 1024 and merge = 4, 500 frames become 125 rows of 4096. The copy gives the merged stage a
  // tensor of its own.
  ggml_tensor* x = ggml_cont(ctx, ggml_reshape_2d(ctx, g.input, D * merge, g.T_out));
  ggml_set_name(x, "enc.merge.out");
  debug::mark_output(x);
  g.merged = x;
  x = ggml_add(ctx, ggml_mul_mat(ctx, w.adaptor.fc1_w, x), w.adaptor.fc1_b);
  x = ggml_silu(ctx, x);
  x = ggml_add(ctx, ggml_mul_mat(ctx, w.adaptor.fc2_w, x), w.adaptor.fc2_b);
  // ggml_norm works along each row and has no learned part, so the scale and shift of the layer
  // norm follow as separate operations.
  x = ggml_norm(ctx, x, hp.rms_norm_eps);
  x = ggml_add(ctx, ggml_mul(ctx, x, w.adaptor.norm_w), w.adaptor.norm_b);
  ggml_set_name(x, "enc.adaptor.out");
  ggml_set_output(x);
  g.output = x;
  g.graph = encdec::new_graph(ctx, 2048);
  if (g.graph == nullptr) {
    log_printf(kErr, "moss adaptor: ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, x);
  ggml_build_forward_expand(g.graph, g.merged);
  return g;
}

// Runs each window through the encoder on its own, gathers the frames that cover real audio, and
// sends them all through the adaptor in a single graph. T_enc stays 0 on failure, and the two
// times are added to what the pointers already hold.
transcribe_status encode(MossSession& s, const MossModel& m, const float* pcm, int32_t n_samples,
                         std::vector<float>& audio, int32_t& T_enc, int64_t* mel_us, int64_t* encode_us, bool dump) {
  dump = dump && debug::dump_enabled();
  T_enc = 0;
  if (transcribe_status st = ensure_scheduler(s, m); st != TRANSCRIBE_STATUS_OK) return st;
  const MossHParams& hp = m.hparams;
  const int64_t window_len = hp.n_samples > 0 ? hp.n_samples : static_cast<int64_t>(hp.sample_rate) * 30;
  const auto D = static_cast<size_t>(hp.enc_d_model);
  std::vector<float> trimmed, window, frames;
  int32_t T_trim = 0;
  // The offset is 64-bit because its last step goes past n_samples, which may be near the int32_t
  // limit. With no samples the loop does not run, and the T_trim check below refuses the call.
  for (int64_t at = 0; at < n_samples; at += window_len) {
    const auto real = static_cast<int32_t>(std::min<int64_t>(n_samples - at, window_len));
    // Tokens are counted on the real length, not the padded one. At hop 160 and merge 4 a token
    // spans 1280 samples, so 40 s at 16 kHz gives windows of 480000 and 160000 samples, 375 and
    // 125 tokens, and 1500 and 500 kept frames.
    const int32_t tokens = audio_token_count(real, hp);
    if (tokens < 1) {
      log_printf(kErr, "moss encode: degenerate token_len for chunk (real_len=%d)", real);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    window.assign(static_cast<size_t>(window_len), 0.0f);
    std::copy_n(pcm + at, real, window.begin());
    int32_t T_whisper = 0;
    if (transcribe_status st = encode_window(s, m, window, frames, T_whisper, dump && at == 0, mel_us, encode_us);
        st != TRANSCRIBE_STATUS_OK)
      return st;
    const int32_t keep = tokens * hp.audio_merge_size;
    if (keep > T_whisper) {
      log_printf(kErr, "moss encode: keep_cols=%d > T_whisper=%d", keep, T_whisper);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // Only the leading frames are taken, so frames beyond the last counted token do not reach the
    // adaptor and the windows join without a gap.
    trimmed.insert(trimmed.end(), frames.begin(), frames.begin() + static_cast<std::ptrdiff_t>(keep * D));
    T_trim += keep;
  }
  if (T_trim < 1 || T_trim % hp.audio_merge_size != 0) {
    log_printf(kErr, "moss encode: bad T_trim_total=%d", T_trim);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  const int64_t t0 = ggml_time_us();
  if (!encdec::reset_graph_ctx(s.compute_ctx, 16u << 20)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const AdaptorGraph g = build_adaptor_graph(s.compute_ctx, m.weights, hp, T_trim);
  if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  ggml_backend_tensor_set(g.input, trimmed.data(), 0, trimmed.size() * sizeof(float));
  int64_t us = 0;
  if (transcribe_status st = compute(s, m, g.graph, "moss encode: adaptor graph compute failed", us);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (dump) {
    debug::dump_tensor("enc.merge.out", g.merged, "enc.merge");
    debug::dump_tensor("enc.adaptor.out", g.output, "enc.adaptor");
  }
  T_enc = g.T_out;
  audio.resize(static_cast<size_t>(T_enc) * static_cast<size_t>(hp.dec_hidden));
  ggml_backend_tensor_get(g.output, audio.data(), 0, audio.size() * sizeof(float));
  if (encode_us != nullptr) *encode_us += ggml_time_us() - t0;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::moss
