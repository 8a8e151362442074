// The encoder and projector over every 30-second chunk of a batch in one
// graph, the chunks along the last dimension; then the chunks' rows handed
// back to their utterances.
#include <algorithm>

#include "blocks/batch.hpp"
#include "blocks/graph.hpp"
#include "core/log.hpp"
#include "kernels/gelu.hpp"
#include "voxtral/run.hpp"

namespace transcribe::voxtral {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// conv(x) + bias, GELU: x [T, C_in, K] -> [T_out, D, K].
ggml_tensor* conv_gelu(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, int32_t stride) {
  // The weight and x go through a convolution with the given stride; stride 2 in the second call
  // is what halves F frames to T.
  ggml_tensor* y = graph::conv1d_im2col(ctx, w, x, stride, 1, 1);
  // The bias holds one value per output channel, so it is reshaped to [1, D, 1] to broadcast over
  // time and over the chunks; a null bias is skipped.
  if (b != nullptr) y = ggml_add(ctx, y, ggml_reshape_3d(ctx, b, 1, b->ne[0], 1));
  return graph::gelu_erf(ctx, y);
}

}  // namespace

// Builds the graph without computing it. On a refused argument or a failed graph allocation, the
// returned record has a null graph, which encode_batch tests before it touches the scheduler.
BatchedEncoderGraph build_batched_encoder_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                                int32_t F, int32_t K, bool flash) {
  BatchedEncoderGraph g;
  // F must be even because the stride-2 convolution halves it, and only the flash attention path
  // is built here.
  if (F < 1 || ctx == nullptr || !flash || F % 2 != 0 || K < 1) {
    log_printf(kErr, "voxtral encoder(batched): invalid arg (n_mel_frames=%d, n_chunks=%d, use_flash=%d)", F, K,
               flash ? 1 : 0);
    return g;
  }
  const int32_t T = F / 2;
  // The position table is added along T, so the halved frame count must equal its length: F = 3000
  // gives T = 1500, which passes only when the model has 1500 positions.
  if (T != hp.enc_max_source_positions) {
    log_printf(kErr, "voxtral encoder(batched): T_enc=%d != max_source_positions=%d", T, hp.enc_max_source_positions);
    return g;
  }
  // A is the number of projector rows per chunk; T = 1500 with a downsample of 4 gives 375.
  const int64_t H = hp.enc_n_heads, hd = hp.enc_head_dim, A = T / hp.proj_downsample;
  const whisper_encoder::WhisperWeights& e = w.enc;
  g.input = encdec::input(ggml_new_tensor_3d(ctx, GGML_TYPE_F32, hp.enc_num_mel_bins, F, K), "enc.mel.in.batched");
  // The input arrives frame by frame with the mel bins innermost; the convolutions want time
  // innermost, hence the swap, and ggml_cont lays the permuted view out contiguously.
  ggml_tensor* x = ggml_cont(ctx, ggml_permute(ctx, g.input, 1, 0, 2, 3));  // [F, M, K]
  x = conv_gelu(ctx, e.conv0_w, e.conv0_b, x, 1);
  x = conv_gelu(ctx, e.conv1_w, e.conv1_b, x, 2);
  // Swaps back to one D-wide vector per position. The position table has no chunk dimension, so
  // the addition broadcasts it, and each chunk starts again from position 0.
  x = ggml_add(ctx, ggml_cont(ctx, ggml_permute(ctx, x, 1, 0, 2, 3)), e.enc_pos_emb);  // [D, T, K]
  for (const whisper_encoder::EncoderLayer& L : e.enc_layers) {
    ggml_tensor* a = graph::layer_norm(ctx, x, L.attn_norm_w, L.attn_norm_b);
    auto heads = [&](ggml_tensor* t) {
      // Splits D into H heads of hd values, then moves the heads outside time. K stays the
      // outermost dimension, so frames of one chunk never attend to those of another.
      return ggml_permute(ctx, ggml_reshape_4d(ctx, t, hd, H, T, K), 0, 2, 1, 3);  // [hd, T, H, K]
    };
    ggml_tensor* q = heads(encdec::linear(ctx, L.q_w, L.q_b, a));
    // The key projection has no bias, unlike the query, value and output projections.
    ggml_tensor* k = heads(encdec::matmul(ctx, L.k_w, a));
    ggml_tensor* v = heads(encdec::linear(ctx, L.v_w, L.v_b, a));
    ggml_tensor* o = encdec::attention(ctx, q, k, v, nullptr, static_cast<int32_t>(hd), static_cast<int32_t>(hd),
                                          true);  // [D, T, K]
    x = ggml_add(ctx, x, encdec::linear(ctx, L.out_w, L.out_b, o));
    ggml_tensor* f = graph::layer_norm(ctx, x, L.ffn_norm_w, L.ffn_norm_b);
    f = encdec::linear(ctx, L.fc2_w, L.fc2_b, graph::gelu_erf(ctx, encdec::linear(ctx, L.fc1_w, L.fc1_b, f)));
    x = ggml_add(ctx, x, f);
  }
  x = ggml_cont(ctx, graph::layer_norm(ctx, x, e.enc_final_norm_w, e.enc_final_norm_b));
  // Lays the vectors of neighbouring frames end to end: with D = 1280 and a downsample of 4,
  // [1280, 1500, K] becomes [5120, 375, K]. The element counts agree because read_hparams insists
  // that proj_input_dim is D times the downsample factor.
  x = ggml_reshape_3d(ctx, x, hp.proj_input_dim, A, K);
  g.output = encdec::matmul(ctx, w.proj2, graph::gelu_erf(ctx, encdec::matmul(ctx, w.proj1, x)));
  ggml_set_name(g.output, "proj.out.batched");
  // Marked as an output so that its memory is not reused before encode_batch reads it back.
  ggml_set_output(g.output);
  g.graph = encdec::new_graph(ctx, 8192);
  if (g.graph == nullptr) {
    log_printf(kErr, "voxtral encoder(batched): ggml_new_graph_custom failed");
    return g;
  }
  ggml_build_forward_expand(g.graph, g.output);
  return g;
}

// Computes the mel features per utterance in parallel, then encodes all chunks in one graph. An
// utterance with no samples or unusable features gets chunks[i] = 0 and an empty audio[i] without
// failing the others; the rest get chunks[i] * A rows of decoder width.
transcribe_status encode_batch(VoxtralSession& s, const VoxtralModel& m, const float* const* pcm,
                               const int32_t* n_samples, int32_t n, std::vector<std::vector<float>>& audio,
                               std::vector<int32_t>& chunks, int64_t& mel_us, int64_t& enc_us) {
  const VoxtralHParams& hp = m.hparams;
  // Asked for one sample only to learn the sizes of a window; the count is not used.
  const Windows geo = window_geometry(hp, 1);
  const int64_t S = geo.samples;
  const int32_t F = geo.frames, A = geo.tokens, M = hp.enc_num_mel_bins;
  std::vector<std::vector<float>> mel(static_cast<size_t>(n));
  std::vector<int32_t> frames(static_cast<size_t>(n), 0);
  chunks.assign(static_cast<size_t>(n), 0);
  const int64_t t0 = ggml_time_us();
  // Each worker writes only the elements at its own index, so no lock is needed. The front end
  // gets a thread count of 1, since the parallelism is already across utterances.
  run_parallel(n, batch_workers(s.n_threads), [&](int32_t i) {
    if (pcm[i] == nullptr || n_samples[i] <= 0 || S < 1) return true;
    // Rounds up to whole windows: with S = 480000, 480001 samples give k = 2, and the rest of the
    // second window stays zero.
    const int32_t k = std::max<int32_t>(1, static_cast<int32_t>((n_samples[i] + S - 1) / S));
    std::vector<float> buf(static_cast<size_t>(k * S), 0.0f);
    std::copy_n(pcm[i], n_samples[i], buf.begin());
    int32_t bins = 0, count = 0;
    // The front end may return more than F * k frames. The real count is kept because it is the
    // row stride of the features when they are cut up below.
    if (m.frontend->compute(buf.data(), buf.size(), mel[static_cast<size_t>(i)], bins, count, 1) ==
            TRANSCRIBE_STATUS_OK &&
        bins == M && static_cast<int64_t>(count) >= int64_t{F} * k) {
      chunks[static_cast<size_t>(i)] = k;
      frames[static_cast<size_t>(i)] = count;
    }
    return true;
  });
  mel_us = ggml_time_us() - t0;
  std::vector<std::pair<int32_t, int32_t>> list;  // (utterance, chunk)
  // Flattens the chunks in utterance order: counts {2, 0, 1} give (0,0), (0,1), (2,0) and K = 3.
  // The position in this list is the chunk's index in the graph.
  for (int32_t i = 0; i < n; ++i)
    for (int32_t c = 0; c < chunks[static_cast<size_t>(i)]; ++c) list.emplace_back(i, c);
  const auto K = static_cast<int32_t>(list.size());
  audio.assign(static_cast<size_t>(n), {});
  // With nothing to encode, this returns before the scheduler is set up, so a caller that goes on
  // to decode has to ensure it itself.
  if (K == 0) return TRANSCRIBE_STATUS_OK;
  if (ensure_scheduler(s, m) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const auto Hd = static_cast<size_t>(hp.dec_hidden);
  std::vector<float> input(static_cast<size_t>(M) * F * K);
  for (int32_t k = 0; k < K; ++k) {
    const auto [u, c] = list[static_cast<size_t>(k)];
    const std::vector<float>& src = mel[static_cast<size_t>(u)];
    const int32_t row = frames[static_cast<size_t>(u)];
    // Transposes from one row per mel bin to one row per frame. With F = 3000 and M = 128, chunk k
    // = 1, frame 2, bin 5 lands at (3000 + 2) * 128 + 5 = 384261.
    for (int32_t f = 0; f < F; ++f)
      for (int32_t b = 0; b < M; ++b)
        input[(static_cast<size_t>(k) * F + f) * M + b] = src[static_cast<size_t>(b) * row + c * F + f];
  }
  if (!encdec::reset_graph_ctx(s.compute_ctx, 64u << 20)) {
    log_printf(kErr, "voxtral run_batch: ggml_init (encoder) failed — out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  const BatchedEncoderGraph g = build_batched_encoder_graph(s.compute_ctx, m.weights, hp, F, K, s.flash_enc);
  if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // Drops the previous graph's allocation first; the input can be filled only after the new graph
  // has been allocated, as it has no memory before that.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    log_printf(kErr, "voxtral run_batch: encoder graph allocation failed — out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(g.input, input.data(), 0, input.size() * sizeof(float));
  const int64_t t1 = ggml_time_us();
  if (backend::sched_compute(s.sched, g.graph, s.n_threads, s.thread_choice) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  enc_us = ggml_time_us() - t1;
  std::vector<float> out(static_cast<size_t>(K) * A * Hd);
  ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
  for (int32_t i = 0; i < n; ++i) audio[static_cast<size_t>(i)].assign(static_cast<size_t>(chunks[static_cast<size_t>(i)]) * A * Hd, 0.0f);
  // Undoes the flattening: graph chunk k goes to chunk c of utterance u, at row c * A.
  for (int32_t k = 0; k < K; ++k) {
    const auto [u, c] = list[static_cast<size_t>(k)];
    std::copy_n(out.begin() + static_cast<ptrdiff_t>(static_cast<size_t>(k) * A * Hd), static_cast<size_t>(A) * Hd,
                audio[static_cast<size_t>(u)].begin() + static_cast<ptrdiff_t>(static_cast<size_t>(c) * A * Hd));
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::voxtral
