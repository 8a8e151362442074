// Cache-aware streaming: per-layer caches, one encoder graph per chunk of
// new audio, decoded at once by the streaming transducer.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "blocks/dump.hpp"
#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "parakeet/encoder.hpp"
#include "parakeet/model.hpp"
#include "parakeet/results.hpp"
#include "parakeet/run.hpp"
#include "parakeet/stream.hpp"

namespace transcribe::parakeet {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// At least one frame: a convolution without left context still gets a time
// cache, which its chunks write and never read.
int32_t conv_cache_len(const ParakeetHParams& hp) {
  // A negative conv_context_left falls back to the causal length, so a kernel of 9 gives 8 frames.
  return std::max(hp.conv_context_left >= 0 ? hp.conv_context_left : hp.conv_kernel - 1, 1);
}

// Mel frames at the end of the buffer that later audio could still change, since half an FFT
// window reaches past their centre: n_fft / 2 over the hop, rounded up. A hop of 160 and n_fft of
// 512 give 415 / 160 = 2.
int32_t guard_frames(const ParakeetHParams& hp) { return (hp.hop_length + hp.n_fft / 2 - 1) / hp.hop_length; }

// Index 0 describes the first chunk, index 1 all later ones, in mel frames. chunk_frames is the
// new audio and total_frames adds the overlap fed again before it. With S=8, R=1 and no overrides,
// the first chunk is 16 of 16 frames; later ones are 16 new of 25, with drop 2.
void set_geometry(ParakeetSession& s, const ParakeetHParams& hp, int32_t R) {
  const int32_t S = hp.subsampling_factor;
  const int32_t pre = hp.streaming_pre_encode_cache_size > 0 ? hp.streaming_pre_encode_cache_size : S + 1;
  // Encoder frames that the repeated overlap yields after subsampling and that must not be output
  // twice. An overlap of 9 at S=8 gives 8 / 8 + 1 = 2. The inner test keeps a factor of 0 from
  // dividing.
  const int32_t drop =
      hp.streaming_drop_extra_pre_encoded > 0 ? hp.streaming_drop_extra_pre_encoded : (pre - 1) / (S < 2 ? 1 : S) + 1;
  const int32_t first = hp.streaming_sampling_frames_first > 0 ? hp.streaming_sampling_frames_first : S;
  s.chunk_frames[0] = S * R + first;
  s.chunk_frames[1] = (R + 1) * S;
  s.total_frames[0] = S * R + first;
  s.total_frames[1] = (R + 1) * S + pre;
  // The first chunk has no overlap, hence nothing to drop.
  s.drop_frames[0] = 0;
  s.drop_frames[1] = drop;
}

// Builds the additive mask for Tq new queries over K keys, where the cached frames come first and
// the new ones last. A key is open when its cache slot has been filled and it lies in the query's
// own chunk or one of the n_left chunks before it.
void upload_stream_mask(ParakeetSession& s, const ParakeetHParams& hp, ggml_tensor* mask) {
  const int32_t K = static_cast<int32_t>(mask->ne[0]), Tq = static_cast<int32_t>(mask->ne[1]);
  const int32_t Lc = hp.att_context_left;
  // The cache fills from its right end, so the first v columns hold no real frames yet: with Lc=4
  // and 2 frames cached, columns 0 and 1 stay blocked.
  const int32_t v = Lc - s.attn_cache_len;
  std::vector<float> m(static_cast<size_t>(K) * Tq, -std::numeric_limits<float>::infinity());
  if (s.stream_att_right >= 0) {
    const int32_t S = s.stream_att_right + 1, n_left = s.stream_att_left / S;
    for (int32_t q = 0; q < Tq; ++q) {
      // Chunk number of the query, counted from the first key column. With R=1, left 2, K=6 and
      // Tq=2, S is 2 and query 0 falls in chunk 2; n_left is 1, so it sees columns 2 to 5, its
      // right neighbour included.
      const int32_t c = (q + K - Tq) / S;
      const int32_t from = std::max(c - n_left, 0) * S;
      for (int32_t k = 0; k < K; ++k)
        if (k >= v && k >= from && k < (c + 1) * S) m[static_cast<size_t>(q) * K + k] = 0.0f;
    }
  }
  ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(float));
}

// Rows of positions K - 1 - p for the chunk's rectangular attention.
void upload_stream_positions(ParakeetSession& s, int32_t d, ggml_tensor* pos, int32_t K) {
  const int32_t P = static_cast<int32_t>(pos->ne[1]);
  // The table stays in the session after the upload because fill_pos_proj_cache sends the same
  // rows through the projections once the chunk has run.
  s.pos_table.assign(static_cast<size_t>(P) * d, 0.0f);
  s.inv_freq.assign(static_cast<size_t>(d / 2), 0.0f);
  if (d >= 2) fastconformer::fill_positions(s.pos_table, s.inv_freq, d, P, K - 1);
  ggml_backend_tensor_set(pos, s.pos_table.data(), 0, s.pos_table.size() * sizeof(float));
}

// Columns [from, from + n) of the buffer, absolute frame f at column f - D; zero outside.
void chunk_features(const ParakeetSession& s, const ParakeetHParams& hp, int32_t T, int64_t D, int32_t p,
                    int32_t c, std::vector<float>& out) {
  const int32_t n = p + c, M = hp.num_mels;
  out.assign(static_cast<size_t>(M) * n, 0.0f);
  for (int32_t row = 0; row < M; ++row) {
    for (int32_t j = 0; j < n; ++j) {
      // Starts p frames before the first unconsumed one to repeat the overlap. With
      // consumed_frames=120, p=9 and D=100, column 0 of the output is frame 111, read from buffer
      // column 11.
      const int64_t f = s.consumed_frames - p + j;
      const int64_t col = f - D;
      if (f < 0 || col < 0 || col >= T) continue;
      // Both arrays keep one mel band per row, but the rows differ in length: T in the buffer, n
      // in the chunk.
      out[static_cast<size_t>(row) * n + j] = s.mel[static_cast<size_t>(row) * T + col];
    }
  }
}

}  // namespace

transcribe_status init_caches(ParakeetSession& s, const ParakeetModel& m) {
  if (s.caches_ready) return TRANSCRIBE_STATUS_OK;
  const ParakeetHParams& hp = m.hparams;
  const int32_t k1 = conv_cache_len(hp), Lc = hp.att_context_left, D = hp.d_model, L = hp.n_layers;
  if (k1 < 1 || Lc < 1 || D < 1 || L < 1) {
    log_printf(kErr, "parakeet stream init_caches: degenerate sizes (n_layer=%d, d_model=%d, T_cache=%d, k-1=%d)", L, D,
               Lc, k1);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  // Holds descriptors only, four per layer and a few spare; the data goes into the backend buffer
  // allocated below.
  ggml_init_params ip{static_cast<size_t>(4 * L + 8) * ggml_tensor_overhead(), nullptr, true};
  s.cache_ctx.reset(ggml_init(ip));
  if (s.cache_ctx == nullptr) {
    log_printf(kErr, "parakeet stream init_caches: ggml_init failed");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  auto make = [&](const char* what, int l, int64_t a, int64_t b) {
    ggml_tensor* t = ggml_new_tensor_2d(s.cache_ctx.get(), GGML_TYPE_F32, a, b);
    ggml_set_name(t, ("stream.cache." + std::string(what) + "." + std::to_string(l)).c_str());
    return t;
  };
  // Emptied first so that a call after a failed one does not append to the old lists.
  s.cache_last_channel.clear();
  s.cache_last_time.clear();
  s.cache_last_k.clear();
  s.cache_last_v.clear();
  for (int l = 0; l < L; ++l) {
    // The channel, key and value caches hold Lc frames of D values each. The time cache has the
    // other layout, with its k1 frames along the first dimension.
    s.cache_last_channel.push_back(make("last_channel", l, D, Lc));
    s.cache_last_time.push_back(make("last_time", l, k1, D));
    s.cache_last_k.push_back(make("last_k", l, D, Lc));
    s.cache_last_v.push_back(make("last_v", l, D, Lc));
  }
  s.cache_buffer.reset(ggml_backend_alloc_ctx_tensors(s.cache_ctx.get(), m.selection.primary));
  if (s.cache_buffer == nullptr) {
    log_printf(kErr, "parakeet stream init_caches: backend buffer alloc failed");
    s.cache_ctx.reset();
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  s.attn_cache_len = 0;
  s.consumed_frames = 0;
  // Set last, so that an earlier failure makes the next call build the caches again.
  s.caches_ready = true;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status cache_aware_start(ParakeetSession& s, const ParakeetModel& m, int32_t L, int32_t R) {
  // A negative right context cannot cut chunks: the feed loop would never advance.
  if (R < 0) {
    log_printf(kErr, "parakeet stream: cache-aware streaming needs att_context_right >= 0 (got %d)", R);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  if (transcribe_status st = init_caches(s, m); st != TRANSCRIBE_STATUS_OK) return st;
  // The buffer outlives a stream. The attention mask hides unfilled slots, but it does not cover
  // the convolution's time cache, which has to start from silence rather than the previous
  // stream's tail.
  ggml_backend_buffer_clear(s.cache_buffer.get(), 0);
  s.attn_cache_len = 0;
  s.consumed_frames = 0;
  s.dropped_samples = 0;
  reset_decoder_state(s, m);
  s.stream_att_right = R;
  // The caches keep their att_context_left size whatever L is; a shorter left context takes effect
  // through upload_stream_mask.
  s.stream_att_left = L;
  set_geometry(s, m.hparams, R);
  s.first_chunk = true;
  s.chunk_index = 0;
  return TRANSCRIBE_STATUS_OK;
}

// Runs the position table through every layer's linear_pos_w once and keeps the results, so that
// later chunks with the same P can take them from StreamCacheIO. The projections depend only on
// weights and positions, not on audio.
transcribe_status fill_pos_proj_cache(ParakeetSession& s, const ParakeetModel& m, int32_t P) {
  const ParakeetHParams& hp = m.hparams;
  const int32_t D = hp.d_model, H = hp.n_heads, h = D / H;
  if (s.pos_table.size() < static_cast<size_t>(D) * P) {
    log_printf(kErr, "parakeet stream: pos_proj cache fill without pos_buf (%zu < %d*%d)", s.pos_table.size(), P, D);
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  s.pos_proj_buffer.reset();
  s.pos_proj_ctx.reset();
  const size_t L = static_cast<size_t>(hp.n_layers);
  s.pos_proj.assign(L, nullptr);
  // Stays -1 until the compute below succeeds, so a failure part way never offers half-filled
  // projections to the next chunk.
  s.pos_proj_len = -1;
  ggml_init_params ip{(L + 2) * ggml_tensor_overhead(), nullptr, true};
  s.pos_proj_ctx.reset(ggml_init(ip));
  if (s.pos_proj_ctx == nullptr) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  for (size_t l = 0; l < L; ++l) {
    s.pos_proj[l] = ggml_new_tensor_3d(s.pos_proj_ctx.get(), GGML_TYPE_F32, h, P, H);
    ggml_set_name(s.pos_proj[l], ("stream.pos_proj." + std::to_string(l)).c_str());
  }
  s.pos_proj_buffer.reset(ggml_backend_alloc_ctx_tensors(s.pos_proj_ctx.get(), m.selection.primary));
  if (s.pos_proj_buffer == nullptr) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  const ComputeContext ctx = new_context(4u << 20, true, "parakeet stream");
  if (ctx == nullptr) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  ggml_cgraph* gr = ggml_new_graph_custom(ctx, 512, false);
  ggml_tensor* in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, D, P);
  ggml_set_name(in, "pos_proj.pos_emb.in");
  ggml_set_input(in);
  for (size_t l = 0; l < L; ++l) {
    ggml_tensor* p = ggml_mul_mat(ctx, m.weights.blocks[l].linear_pos_w, in);
    // Splits the D values of each position into H heads of h and moves the head dimension last,
    // from (h, H, P) to the (h, P, H) of the stored tensor; the cont makes the permuted view
    // contiguous for the copy.
    p = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_3d(ctx, p, h, H, P), 0, 2, 1, 3));
    ggml_build_forward_expand(gr, ggml_cpy(ctx, p, s.pos_proj[l]));
  }
  // Takes the scheduler away from the chunk's graph, whose tensor memory may now be reused. The
  // caller must have read the encoder output and copied the caches before.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, gr)) return TRANSCRIBE_STATUS_BACKEND_ERROR;
  ggml_backend_tensor_set(in, s.pos_table.data(), 0, static_cast<size_t>(D) * P * sizeof(float));
  const ggml_status gs = backend::sched_compute(s.sched, gr, s.n_threads, s.thread_choice);
  if (gs != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_BACKEND_ERROR;
  s.pos_proj_len = P;
  return TRANSCRIBE_STATUS_OK;
}

// Encodes one chunk against the session's caches, writes the updated caches back and decodes the
// new frames at once. The stream position moves only at the end, after decoding has succeeded.
transcribe_status process_stream_chunk(ParakeetSession& s, const ParakeetModel& m, const std::vector<float>& features,
                                       int32_t total, int32_t drop, int32_t chunk, const float* spk, const float* bg,
                                       int32_t n_mask) {
  const ParakeetHParams& hp = m.hparams;
  s.compute_ctx.reset();
  s.enc_out = nullptr;
  s.compute_ctx = new_context(16u << 20, true, "parakeet stream");
  if (s.compute_ctx == nullptr) {
    log_printf(kErr, "parakeet stream: ggml_init compute_ctx failed");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  const std::string chunk_name = "stream.chunk." + std::to_string(s.chunk_index) + ".";
  if (debug::dump_enabled()) {
    const int64_t shape[2] = {hp.num_mels, total};
    debug::dump_host_f32((chunk_name + "mel_in").c_str(), features.data(), static_cast<int64_t>(features.size()), shape,
                         2, "streaming.mel_in");
  }
  StreamCacheIO io;
  io.channel_in = s.cache_last_channel;
  io.time_in = s.cache_last_time;
  io.k_in = s.cache_last_k;
  io.v_in = s.cache_last_v;
  io.pos_proj = s.pos_proj;
  // A length of -1, or one that differs from this graph's position rows, means that the stored
  // projections do not fit this chunk.
  io.pos_proj_len = s.pos_proj_len;
  EncoderGraph g;
  build_stream_encoder_graph(g, s.compute_ctx, m.weights, hp, total, drop, io, fastconformer::kv_type_for(s.kv_type),
                             m.backend_name.c_str(), spk != nullptr && bg != nullptr);
  if (g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (s.sched == nullptr && ensure_sched(s, m) != TRANSCRIBE_STATUS_OK) {
    log_printf(kErr, "parakeet stream: sched_new failed");
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    log_printf(kErr, "parakeet stream: alloc_graph failed");
    return TRANSCRIBE_STATUS_BACKEND_ERROR;
  }
  ggml_backend_tensor_set(g.mel_in, features.data(), 0, static_cast<size_t>(hp.num_mels) * total * sizeof(float));
  if (spk != nullptr && bg != nullptr && g.spk_mask_in != nullptr) {
    const int32_t frames = static_cast<int32_t>(g.spk_mask_in->ne[1]);
    // Frames beyond n_mask default to target 1 and background 0, so they count wholly as the
    // target speaker's.
    std::vector<float> a(static_cast<size_t>(frames), 1.0f), b(static_cast<size_t>(frames), 0.0f);
    for (int32_t i = 0; i < std::min(frames, n_mask); ++i) a[i] = spk[i], b[i] = bg[i];
    ggml_backend_tensor_set(g.spk_mask_in, a.data(), 0, a.size() * sizeof(float));
    ggml_backend_tensor_set(g.bg_mask_in, b.data(), 0, b.size() * sizeof(float));
  }
  // Key columns of the attention: Lc cache slots followed by this chunk's frames. The positions,
  // the mask and the output count all follow from it.
  const int32_t K = static_cast<int32_t>(g.chunked_mask_in->ne[0]);
  int32_t P = 0;
  if (g.pos_emb_in != nullptr) {
    P = static_cast<int32_t>(g.pos_emb_in->ne[1]);
    upload_stream_positions(s, hp.d_model, g.pos_emb_in, K);
  }
  upload_stream_mask(s, hp, g.chunked_mask_in);
  if (g.prompt_in != nullptr) {
    const transcribe_run_params& rp = s.stream_run_params;
    // Looked up again for each chunk from the stream's own run parameters; a language without an
    // id stops the chunk before anything is computed.
    const int32_t id = prompt_id_for_language(hp, rp.language);
    if (id < 0) {
      const bool named = rp.language != nullptr;
      log_printf(kErr, "parakeet stream: language %s%s%s not in prompt dictionary", named ? "\"" : "",
                 named ? rp.language : "<null>", named ? "\"" : "");
      return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    }
    std::vector<float> hot;
    if (!fill_prompt_one_hot(hot, hp.num_prompts, static_cast<int32_t>(g.prompt_in->ne[1]), 1, {id})) {
      log_printf(kErr, "parakeet stream: prompt_id %d out of range [0, %d)", id, hp.num_prompts);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_tensor_set(g.prompt_in, hot.data(), 0, hot.size() * sizeof(float));
  }
  // The earlier call runs only when no scheduler exists yet; this one sets the thread count for
  // the graph about to run.
  ensure_sched(s, m);
  const ggml_status gs = backend::sched_compute(s.sched, g.graph, s.n_threads, s.thread_choice);
  if (gs != GGML_STATUS_SUCCESS) {
    log_printf(kErr, "parakeet stream: graph_compute failed (%d)", static_cast<int>(gs));
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  const int32_t Lc = hp.att_context_left;
  // What remains of the keys without the cache slots is the number of new encoder frames: K=72
  // with Lc=70 gives 2.
  const int32_t n_out = K - Lc;
  const int32_t D = static_cast<int32_t>(g.output->ne[0]);
  s.enc_host.resize(static_cast<size_t>(n_out) * D);
  ggml_backend_tensor_get(g.output, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  s.enc_out = g.output;
  if (debug::dump_enabled()) {
    const int64_t shape[2] = {n_out, D};
    // A single frame is dumped as a flat vector of D values, by stepping past the first dimension.
    debug::dump_host_f32((chunk_name + "enc_out").c_str(), s.enc_host.data(), static_cast<int64_t>(s.enc_host.size()),
                         n_out == 1 ? shape + 1 : shape, n_out == 1 ? 1 : 2, "streaming.enc_out");
  }
  // The graph caches either keys and values or the channel input of attention; k_out is filled
  // only in the first case, and it decides which session tensors are refreshed.
  const bool kv_mode = !io.k_out.empty();
  for (int32_t l = 0; l < hp.n_layers; ++l) {
    ggml_tensor* pairs[2][2] = {{kv_mode ? io.k_out[l] : io.channel_out[l], kv_mode ? s.cache_last_k[l] : s.cache_last_channel[l]},
                                {io.time_out[l], s.cache_last_time[l]}};
    for (auto& [from, to] : pairs) {
      // An output that the graph never reached has no buffer, and copying from it is not possible.
      if (from == nullptr || from->buffer == nullptr) {
        log_printf(kErr, "parakeet stream: cache_out unallocated at layer %d (att_context_right=%d) \xE2\x80\x94 builder bug",
                   l, s.stream_att_right);
        return TRANSCRIBE_STATUS_BACKEND_ERROR;
      }
      // Must come after the compute, because the graph reads these same session tensors as its
      // inputs.
      ggml_backend_tensor_copy(from, to);
    }
    if (kv_mode) {
      if (io.v_out[l] == nullptr || io.v_out[l]->buffer == nullptr) return TRANSCRIBE_STATUS_BACKEND_ERROR;
      ggml_backend_tensor_copy(io.v_out[l], s.cache_last_v[l]);
    }
  }
  // Grows by each chunk's frames and stops at the cache size: with Lc=70 and 2 frames a chunk, it
  // reaches 70 after 35 chunks, when the mask no longer hides any slot as empty.
  s.attn_cache_len = std::min(s.attn_cache_len + n_out, Lc);
  if (g.pos_emb_in != nullptr && s.pos_proj_len != P) {
    // A failure here is only logged, since the chunk itself is already encoded and the projections
    // merely save work for later chunks.
    if (transcribe_status st = fill_pos_proj_cache(s, m, P); st != TRANSCRIBE_STATUS_OK)
      log_printf(kErr, "parakeet stream: pos_proj cache fill failed (%s) \xE2\x80\x94 continuing without memoization",
                 transcribe_status_string(st));
  }
  ++s.chunk_index;
  int32_t last = s.stream_last_token;
  if (transcribe_status st = decode_rnnt_stream(m.decoder, s.enc_host.data(), n_out, D, s.stream_lstm, last,
                                                s.stream_frame_offset, s.n_threads, s.decoded);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  s.stream_last_token = last;
  // Counted in encoder frames, while consumed_frames below counts mel frames. The latter grows by
  // the new frames only, as the overlap was consumed before.
  s.stream_frame_offset += n_out;
  s.consumed_frames += chunk;
  return TRANSCRIBE_STATUS_OK;
}

// Recomputes the mel features of all buffered audio, cuts as many full chunks as are settled, then
// drops the audio that no later chunk can need.
transcribe_status cache_aware_feed(ParakeetSession& s, const ParakeetModel& m) {
  const ParakeetHParams& hp = m.hparams;
  int64_t t0 = now_us();
  int32_t M = 0, T = 0;
  transcribe_status st = m.frontend->compute(s.stream_pcm.data(), s.stream_pcm.size(), s.mel, M, T, s.n_threads);
  // Audio that the frontend rejects, such as a buffer still too short, is kept for the next feed
  // and is not an error for the stream.
  if (st == TRANSCRIBE_STATUS_INVALID_ARGUMENT) return TRANSCRIBE_STATUS_OK;
  if (st != TRANSCRIBE_STATUS_OK) return st;
  s.mel_us += now_us() - t0;
  // Absolute number of the buffer's first mel frame. The division is exact because samples are
  // dropped in whole hops.
  const int64_t D = s.dropped_samples / hp.hop_length;
  const int32_t G = guard_frames(hp);
  for (;;) {
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
      s.was_aborted = true;
      return TRANSCRIBE_STATUS_ABORTED;
    }
    const int i = s.first_chunk ? 0 : 1;
    const int32_t c = s.chunk_frames[i], n = s.total_frames[i], p = n - c;
    // Waits for G frames beyond the chunk, so that the frames used no longer change with more
    // audio. A chunk of 16 with a guard of 2 needs 18 unconsumed frames.
    if (D + T - s.consumed_frames < c + G) break;
    std::vector<float> features;
    chunk_features(s, hp, T, D, p, c, features);
    s.first_chunk = false;
    t0 = now_us();
    if (st = process_stream_chunk(s, m, features, n, s.drop_frames[i], c, nullptr, nullptr, 0);
        st != TRANSCRIBE_STATUS_OK)
      return st;
    s.encode_us += now_us() - t0;
  }
  // Keeps the overlap of the next chunk and half an FFT window before it. With 100 frames
  // consumed, an overlap of 9, hop 160, n_fft 512 and nothing dropped, 91 * 160 - 256 = 14304
  // samples may go.
  int64_t cut = (s.consumed_frames - (s.total_frames[1] - s.chunk_frames[1])) * hp.hop_length - hp.n_fft / 2 -
                s.dropped_samples;
  // Rounded down to whole hops so that the frame grid does not shift: 14304 becomes 14240, or 89
  // frames, and frame 91 is column 2 of the next buffer.
  if (cut > 0) cut -= cut % hp.hop_length;
  if (cut > 0 && cut <= static_cast<int64_t>(s.stream_pcm.size())) {
    s.stream_pcm.erase(s.stream_pcm.begin(), s.stream_pcm.begin() + cut);
    s.dropped_samples += cut;
  }
  // The widened product keeps long streams from overflowing: 16 frames of 160 samples at 16000 Hz
  // are 160000 microseconds.
  s.committed_audio_us = static_cast<int64_t>(hp.hop_length) * s.consumed_frames * 1000000 / hp.sample_rate;
  return TRANSCRIBE_STATUS_OK;
}

// Sends the rest through as one last chunk of whatever length is left. No guard frames are held
// back, since no further audio will change them.
transcribe_status cache_aware_finalize(ParakeetSession& s, const ParakeetModel& m) {
  if (s.stream_pcm.empty()) return TRANSCRIBE_STATUS_OK;
  const ParakeetHParams& hp = m.hparams;
  int32_t M = 0, T = 0;
  transcribe_status st = m.frontend->compute(s.stream_pcm.data(), s.stream_pcm.size(), s.mel, M, T, s.n_threads);
  if (st == TRANSCRIBE_STATUS_INVALID_ARGUMENT) return TRANSCRIBE_STATUS_OK;
  if (st != TRANSCRIBE_STATUS_OK) return st;
  const int64_t D = s.dropped_samples / hp.hop_length;
  // Mel frames not yet consumed. With D=89, T=30 and 100 consumed, 19 are left, and a later
  // chunk's overlap of 9 makes the input 28 frames long.
  const int64_t a = D + T - s.consumed_frames;
  if (a <= 0) return TRANSCRIBE_STATUS_OK;
  const int i = s.first_chunk ? 0 : 1;
  // Zero when no chunk has run yet: a short stream is then encoded here for the first time, with
  // nothing to drop.
  const int32_t p = s.total_frames[i] - s.chunk_frames[i];
  std::vector<float> features;
  chunk_features(s, hp, T, D, p, static_cast<int32_t>(a), features);
  s.first_chunk = false;
  return process_stream_chunk(s, m, features, p + static_cast<int32_t>(a), s.drop_frames[i], static_cast<int32_t>(a),
                              nullptr, nullptr, 0);
}

}  // namespace transcribe::parakeet
