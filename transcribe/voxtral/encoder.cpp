// PCM to audio rows: zero-padded 30-second windows, their log-mel features,
// the Whisper-style encoder and the projector merging groups of frames.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "blocks/dump.hpp"
#include "blocks/whisper_encoder/encoder.hpp"
#include "core/log.hpp"
#include "kernels/gelu.hpp"
#include "voxtral/model.hpp"
#include "voxtral/run.hpp"

namespace transcribe::voxtral {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

}  // namespace

// Gives the sizes of one window and how many windows cover n_samples. Typical values are 480000
// samples, 3000 frames and 1500 / 4 = 375 tokens.
Windows window_geometry(const VoxtralHParams& hp, int32_t n_samples) {
  Windows w;
  // An absent window size falls back to the chunk length in seconds times the rate, for instance
  // 30 * 16000 = 480000.
  w.samples = hp.n_samples > 0 ? hp.n_samples
                               : static_cast<int64_t>(hp.chunk_length > 0 ? hp.chunk_length : 30) * hp.sample_rate;
  w.frames = hp.nb_max_frames > 0 ? hp.nb_max_frames : static_cast<int32_t>(w.samples / hp.hop_length);
  // Tokens become 0 when either value is not positive, which also keeps the division from running
  // on zero.
  w.tokens = hp.enc_max_source_positions > 0 && hp.proj_downsample > 0
                 ? hp.enc_max_source_positions / hp.proj_downsample
                 : 0;
  // Rounds up, with at least one window: 480000 samples need 1, 480001 need 2, and 0 still give 1.
  w.count = std::max<int32_t>(1, static_cast<int32_t>((n_samples + w.samples - 1) / w.samples));
  return w;
}

// Encodes the windows one after another through the shared session context and scheduler, writing
// n_audio rows of decoder width to out. Times are added to the counters, not assigned, and a null
// counter is skipped. After a failure or an abort, out may hold only some of the windows.
transcribe_status encode(VoxtralSession& s, const VoxtralModel& m, const float* pcm, int32_t n_samples,
                         std::vector<float>& out, int32_t& n_audio, int64_t* mel_us, int64_t* enc_us) {
  const VoxtralHParams& hp = m.hparams;
  const Windows g = window_geometry(hp, n_samples);
  n_audio = g.count * g.tokens;
  int64_t t0 = ggml_time_us();
  // Zero padding fills the last window, so every window has its full number of samples.
  std::vector<float> padded(static_cast<size_t>(g.count) * static_cast<size_t>(g.samples), 0.0f);
  std::copy_n(pcm, n_samples, padded.begin());
  int32_t bands = 0, frames = 0;
  // The features are computed once over the whole padded audio and kept in s.mel; the loop below
  // only cuts windows out of them.
  if (transcribe_status st = m.frontend->compute(padded.data(), padded.size(), s.mel, bands, frames, s.n_threads);
      st != TRANSCRIBE_STATUS_OK) {
    log_printf(kErr, "voxtral run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
    return st;
  }
  if (mel_us != nullptr) *mel_us += ggml_time_us() - t0;
  const bool dump = debug::dump_enabled();
  if (dump) {
    const int64_t shape[2] = {bands, frames};
    debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel.norm");
  }
  if (bands != hp.enc_num_mel_bins) {
    log_printf(kErr, "voxtral run: mel bins %d != %d", bands, hp.enc_num_mel_bins);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // Surplus frames are ignored, but with fewer the window copy would read past the end of s.mel.
  if (static_cast<int64_t>(frames) < static_cast<int64_t>(g.count) * g.frames) {
    log_printf(kErr, "voxtral run: mel frames %d < %d*%d", frames, g.count, g.frames);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // The encoder halves the frames, so 3000 mel frames must meet 1500 positions.
  if (g.frames % 2 != 0 || g.frames / 2 != hp.enc_max_source_positions) {
    log_printf(kErr, "voxtral encoder: T_enc=%d != max_source_positions=%d (mel must be padded to %d frames)",
               g.frames / 2, hp.enc_max_source_positions, 2 * hp.enc_max_source_positions);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (transcribe_status st = ensure_scheduler(s, m); st != TRANSCRIBE_STATUS_OK) {
    log_printf(kErr, "voxtral run: ggml_backend_sched_new failed");
    return st;
  }
  const auto H = static_cast<size_t>(hp.dec_hidden), A = static_cast<size_t>(g.tokens);
  out.assign(static_cast<size_t>(n_audio) * H, 0.0f);
  std::vector<float> window(static_cast<size_t>(g.frames) * static_cast<size_t>(bands));
  t0 = ggml_time_us();
  for (int32_t c = 0; c < g.count; ++c) {
    // Checked before each window, so an abort request takes effect between windows and not during
    // a compute.
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
      s.was_aborted = true;
      return TRANSCRIBE_STATUS_ABORTED;
    }
    // Each window builds its graph in a fresh context, so tensors from the previous pass must not
    // be used after this call.
    if (!encdec::reset_graph_ctx(s.compute_ctx, 32u << 20)) {
      log_printf(kErr, "voxtral run: ggml_init (encoder) failed — out of memory.");
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    ggml_context* ctx = s.compute_ctx;
    whisper_encoder::EncoderGraph eg;
    whisper_encoder::build_encoder_graph(eg, ctx, m.weights.enc, m.enc_hp, g.frames, s.flash_enc);
    if (eg.graph == nullptr || eg.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    // d consecutive frames form one projector input.
    ggml_tensor* x = ggml_reshape_2d(ctx, ggml_cont(ctx, eg.output), static_cast<int64_t>(hp.enc_d_model) * hp.proj_downsample,
                                     g.tokens);
    x = ggml_mul_mat(ctx, m.weights.proj2, graph::gelu_erf(ctx, ggml_mul_mat(ctx, m.weights.proj1, x)));
    ggml_set_name(x, "proj.out");
    ggml_set_output(x);
    // Extends the graph the encoder builder returned, so that the projector is computed in the
    // same pass.
    ggml_build_forward_expand(eg.graph, x);
    // The order matters: reset, allocate, set the input, compute, then read the output.
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, eg.graph)) {
      log_printf(kErr, "voxtral run: encoder graph allocation failed — out of memory.");
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // s.mel holds one row of `frames` values per mel bin, while the graph wants the bins of each
    // frame together. Window c = 1 with 3000 frames starts at column 3000 of each row; the stride
    // is `frames`, which can be larger than the windows need.
    for (int32_t f = 0; f < g.frames; ++f)
      for (int32_t b = 0; b < bands; ++b)
        window[static_cast<size_t>(f) * bands + b] =
            s.mel[static_cast<size_t>(b) * frames + static_cast<size_t>(c) * g.frames + f];
    ggml_backend_tensor_set(eg.input, window.data(), 0, window.size() * sizeof(float));
    int64_t us = 0;
    if (transcribe_status st = backend::compute_graph(s.sched, eg.graph, s.n_threads, s.thread_choice, "voxtral run: encoder compute failed (%d)", us);
        st != TRANSCRIBE_STATUS_OK)
      return st;
    // Only the first window is dumped, and after the compute, when the tensors hold values.
    if (dump && c == 0) {
      for (size_t l = 0; l < eg.block_outs.size(); ++l) {
        char name[48];
        std::snprintf(name, sizeof name, "enc.block.%zu.out", l);
        debug::dump_tensor(name, eg.block_outs[l], "enc.block");
      }
      debug::dump_tensor("enc.out", eg.final_out, "enc");
      debug::dump_tensor("proj.out", x, "proj");
    }
    // Window c fills rows c * A up to (c + 1) * A - 1; with A = 375, the second window starts at
    // row 375.
    ggml_backend_tensor_get(x, out.data() + static_cast<size_t>(c) * A * H, 0, A * H * sizeof(float));
  }
  if (enc_us != nullptr) *enc_us += ggml_time_us() - t0;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::voxtral
