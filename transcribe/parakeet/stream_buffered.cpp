// Buffered streaming: overlapping windows of left context, centre and right
// context, each encoded whole; only the centre frames are decoded.
#include <algorithm>
#include <limits>
#include <string>

#include "blocks/dump.hpp"
#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "parakeet/encoder.hpp"
#include "parakeet/model.hpp"
#include "parakeet/run.hpp"
#include "parakeet/stream.hpp"

namespace transcribe::parakeet {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// Samples behind one encoder frame, multiplied in 64 bits: a hop of 160 and a subsampling factor
// of 8 give 1280.
int64_t samples_per_frame(const ParakeetHParams& hp) {
  return static_cast<int64_t>(hp.hop_length) * hp.subsampling_factor;
}

// Pops the window's dump prefix on every way out.
struct StagePrefix {
  explicit StagePrefix(const std::string& p) { debug::push_stage(p.c_str()); }
  ~StagePrefix() { debug::pop_stage(); }
};

}  // namespace

// Writes a T by T additive mask, row q for the query, 0 where it may look and minus infinity
// elsewhere. Frames are grouped in chunks of C from frame 0, and a whole chunk shares one view: L
// frames before its start to R frames past its end. With L=4, C=2, R=1, query 5 has s=4 and sees
// keys 0 to 6.
void build_chunked_rc_mask(std::vector<float>& mask, int32_t T, int32_t L, int32_t C, int32_t R, int32_t V) {
  mask.assign(static_cast<size_t>(T) * T, -std::numeric_limits<float>::infinity());
  // Leaves everything blocked and keeps q % C below from dividing by zero.
  if (C < 1) return;
  // Rows and columns from V on stay blocked, so frames past the real audio neither look nor are
  // looked at.
  for (int32_t q = 0; q < T && q < V; ++q) {
    const int32_t s = q - q % C;
    const int32_t lo = s - L, hi = std::min(s + C + R - 1, T - 1);
    for (int32_t k = std::max(lo, 0); k <= hi; ++k)
      if (k < V) mask[static_cast<size_t>(q) * T + k] = 0.0f;
  }
}

void buffered_start(ParakeetSession& s, const ParakeetModel& m, int32_t L, int32_t C, int32_t R) {
  const int32_t spf = static_cast<int32_t>(samples_per_frame(m.hparams));
  s.win_frames[0] = L, s.win_frames[1] = C, s.win_frames[2] = R;
  // The same three widths are kept in samples for cutting audio and in encoder frames for the
  // graph and mask.
  s.win_samples[0] = L * spf, s.win_samples[1] = C * spf, s.win_samples[2] = R * spf;
  s.window_index = 0;
  // win_end is an absolute index into stream_pcm, the right edge of the last finished window; this
  // mode never trims that buffer, so the index stays valid.
  s.win_end = s.cur_left = s.cur_center = s.cur_right = 0;
  s.first_window_done = false;
  s.stream_buffered = true;
  reset_decoder_state(s, m);
}

// Slides the window by advance samples, encodes it whole and decodes its centre. The last right
// context becomes the start of the new centre. With widths of 10, 2 and 2 frames, the first call
// advances 4 and holds centre 2, right 2; the second advances 2 and holds left 2, centre 2, right
// 2, so its centre is the audio that was right context before.
transcribe_status run_buffered_window(ParakeetSession& s, const ParakeetModel& m, int64_t advance, bool final) {
  if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
    s.was_aborted = true;
    return TRANSCRIBE_STATUS_ABORTED;
  }
  const ParakeetHParams& hp = m.hparams;
  if (!m.frontend) {
    log_printf(kErr, "parakeet buffered: model has no MelFrontend");
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  const int64_t spf = samples_per_frame(hp);
  if (spf < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const int64_t W = static_cast<int64_t>(s.win_samples[0]) + s.win_samples[1] + s.win_samples[2];
  const int64_t old = s.cur_left + s.cur_center;
  // Everything after the left context: the right context already taken in plus the new samples.
  const int64_t span = s.cur_right + advance;
  if (final) {
    s.cur_center = span;
    s.cur_right = 0;
  } else {
    s.cur_center = s.win_samples[1];
    s.cur_right = span - s.win_samples[1];
  }
  // Old audio beyond the window's full width falls off the left. With W=14 frames, old=12 and
  // span=4, excess is 2 and 10 frames stay as left context.
  const int64_t excess = std::max<int64_t>(old + span - W, 0);
  s.cur_left = old - excess;
  const int64_t N = s.cur_left + span;
  const int64_t start = s.win_end + advance - N;
  // Whole encoder frames of real audio; a remainder shorter than one frame does not count, and the
  // masks below hide what lies past V.
  const int32_t V = static_cast<int32_t>(N / spf);
  std::vector<float> audio(static_cast<size_t>(std::max<int64_t>(N, 0)), 0.0f);
  for (int64_t j = 0; j < N; ++j) {
    const int64_t at = start + j;
    // Positions outside the received audio stay zero.
    if (at >= 0 && at < static_cast<int64_t>(s.stream_pcm.size())) audio[static_cast<size_t>(j)] = s.stream_pcm[at];
  }
  StagePrefix prefix("stream.chunk." + std::to_string(s.window_index) + ".");
  if (debug::dump_enabled()) {
    const int64_t shape[1] = {N};
    debug::dump_host_f32("audio_in", audio.data(), N, shape, 1, "buffered_streaming.audio_in");
  }
  int64_t t0 = now_us();
  int32_t M = 0, T_mel = 0;
  if (transcribe_status st = m.frontend->compute(audio.data(), audio.size(), s.mel, M, T_mel, s.n_threads);
      st != TRANSCRIBE_STATUS_OK) {
    log_printf(kErr, "parakeet buffered: MelFrontend::compute failed (%s)", transcribe_status_string(st));
    return st;
  }
  s.mel_us += now_us() - t0;
  s.compute_ctx.reset();
  // enc_out points into the context just freed, so it is cleared with it.
  s.enc_out = nullptr;
  s.compute_ctx = new_context(4u << 20, true, "parakeet buffered");
  if (s.compute_ctx == nullptr) {
    log_printf(kErr, "parakeet buffered: ggml_init for compute_ctx failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  const fastconformer::ChunkGeometry geo{s.win_frames[0], s.win_frames[1], s.win_frames[2], V};
  EncoderGraph g;
  build_encoder_graph(g, s.compute_ctx, m.weights, hp,
                      {.n_mel_frames = T_mel,
                       .kv_type = fastconformer::kv_type_for(s.kv_type),
                       .device = m.backend_name.c_str(),
                       .geometry = &geo,
                       .blas_products = true});
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (ensure_sched(s, m) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_backend_sched_reset(s.sched);
  // Input tensors have no memory until the graph is allocated, so each upload must follow this
  // line.
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
  if (g.pos_emb_in != nullptr) {
    const int32_t P = static_cast<int32_t>(g.pos_emb_in->ne[1]);
    s.pos_table.assign(static_cast<size_t>(P) * hp.d_model, 0.0f);
    if (hp.d_model >= 2) fastconformer::fill_positions(s.pos_table, s.inv_freq, hp.d_model, P, (P - 1) / 2);
    ggml_backend_tensor_set(g.pos_emb_in, s.pos_table.data(), 0, s.pos_table.size() * sizeof(float));
  }
  if (g.conv_pad_mask_in != nullptr) {
    const int32_t T = static_cast<int32_t>(g.conv_pad_mask_in->ne[0]);
    std::vector<float> mask(static_cast<size_t>(T), 0.0f);
    // One for each real frame, zero for padding; the clamp keeps the fill inside the mask when V
    // and the graph's frame count differ.
    std::fill_n(mask.begin(), std::min(std::max(V, 0), T), 1.0f);
    ggml_backend_tensor_set(g.conv_pad_mask_in, mask.data(), 0, mask.size() * sizeof(float));
    if (debug::dump_enabled()) debug::dump_tensor("enc.conv.pad_mask", g.conv_pad_mask_in, "encoder.conv.pad_mask");
  }
  if (g.chunked_mask_in != nullptr) {
    std::vector<float> mask;
    build_chunked_rc_mask(mask, static_cast<int32_t>(g.chunked_mask_in->ne[0]), s.win_frames[0], s.win_frames[1],
                          s.win_frames[2], V);
    ggml_backend_tensor_set(g.chunked_mask_in, mask.data(), 0, mask.size() * sizeof(float));
  }
  t0 = now_us();
  const ggml_status gs = backend::sched_compute(s.sched, g.graph, s.n_threads, s.thread_choice);
  if (gs != GGML_STATUS_SUCCESS) {
    log_printf(kErr, "parakeet buffered: sched_graph_compute failed (%d)", static_cast<int>(gs));
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  s.encode_us += now_us() - t0;
  s.enc_out = g.output;
  if (debug::dump_enabled()) dump(g.mel_in, "enc.mel.in", "encoder.mel"), dump_encoder_stages(g);
  const int32_t T_out = static_cast<int32_t>(g.output->ne[1]), D = static_cast<int32_t>(g.output->ne[0]);
  if (T_out <= 0) {
    log_printf(kErr, "parakeet buffered: encoder produced %d frames", T_out);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  s.enc_host.resize(static_cast<size_t>(T_out) * D);
  ggml_backend_tensor_get(g.output, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  // Left context was encoded only to inform the centre; its frames were decoded by earlier windows
  // and are skipped here.
  const int32_t lf = static_cast<int32_t>(s.cur_left / spf);
  const int32_t after = T_out - lf;
  const int32_t cf = static_cast<int32_t>(s.cur_center / spf);
  // A normal window leaves its right context for the next one, which sees it with more future
  // audio. The final window has no successor and decodes all that remains.
  const int32_t n_dec = final ? after : std::min(cf, after);
  if (after > 0 && n_dec > 0) {
    if (debug::dump_enabled()) {
      const int64_t shape[2] = {after, D};
      debug::dump_host_f32("enc_out", s.enc_host.data() + static_cast<size_t>(lf) * D, static_cast<int64_t>(after) * D,
                           shape, 2, "buffered_streaming.enc_out");
    }
    t0 = now_us();
    int32_t last = s.stream_last_token;
    if (transcribe_status st = decode_rnnt_stream(m.decoder, s.enc_host.data() + static_cast<size_t>(lf) * D, n_dec, D,
                                                  s.stream_lstm, last, s.stream_frame_offset, s.n_threads, s.decoded);
        st != TRANSCRIBE_STATUS_OK)
      return st;
    // Stored only after decoding succeeds, together with the frame offset that places the next
    // window's tokens in the stream.
    s.stream_last_token = last;
    s.decode_us += now_us() - t0;
    s.stream_frame_offset += n_dec;
  }
  // Moves on even when the window had no frame to decode; otherwise the feed loop would offer the
  // same audio again.
  s.win_end += advance;
  ++s.window_index;
  s.first_window_done = true;
  return TRANSCRIBE_STATUS_OK;
}

// Runs windows while a full step of audio is waiting; a shorter rest stays in stream_pcm for the
// next feed or for buffered_finalize.
transcribe_status buffered_feed(ParakeetSession& s, const ParakeetModel& m) {
  for (;;) {
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
      s.was_aborted = true;
      return TRANSCRIBE_STATUS_ABORTED;
    }
    // The first window must fill centre and right context; later ones already hold their centre's
    // beginning as the previous right context and need only one centre width. With centre 2 and
    // right 2 frames that is 4, then 2 each time.
    const int64_t need = static_cast<int64_t>(s.win_samples[1]) + (s.first_window_done ? 0 : s.win_samples[2]);
    if (s.win_end + need > static_cast<int64_t>(s.stream_pcm.size())) break;
    if (transcribe_status st = run_buffered_window(s, m, need, false); st != TRANSCRIBE_STATUS_OK) return st;
  }
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status buffered_finalize(ParakeetSession& s, const ParakeetModel& m) {
  const int64_t n = static_cast<int64_t>(s.stream_pcm.size());
  // Audio ending exactly at the last window's right edge still has that right
  // context to decode as centre: a last window with no advance takes it.
  const bool tail = s.win_end < n || (s.first_window_done && s.cur_right > 0);
  if (!tail) return TRANSCRIBE_STATUS_OK;
  if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
    s.was_aborted = true;
    return TRANSCRIBE_STATUS_ABORTED;
  }
  return run_buffered_window(s, m, n - s.win_end, true);
}

}  // namespace transcribe::parakeet
