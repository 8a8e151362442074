// GigaAM runs: the front end, one encoder graph for an utterance or a padded
// batch, and the host decoders per utterance.
#include <algorithm>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "blocks/batch.hpp"
#include "blocks/dump.hpp"
#include "blocks/lm_family.hpp"
#include "core/log.hpp"
#include "gigaam/model.hpp"

namespace transcribe::gigaam {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;
// The same window that the loader publishes as max_audio_ms = 25000; change both together.
constexpr int32_t kTrainedSeconds = 25;

transcribe_status oom(const char* what) { return out_of_memory("gigaam", what); }

// Only logs; the audio is still transcribed whole. An unset sample rate skips the check, which
// also avoids dividing by zero.
void warn_long(const HParams& hp, int32_t n_samples) {
  if (hp.sample_rate <= 0) return;
  // Widened first because the product would overflow 32 bits beyond about 2.1 million samples,
  // roughly 134 s at 16 kHz.
  const int64_t ms = static_cast<int64_t>(n_samples) * 1000 / hp.sample_rate;
  // Exactly 25 s passes silently. At 16 kHz, 400000 samples make 25000 ms and give no warning,
  // while 400016 make 25001 ms and do.
  if (ms < kTrainedSeconds * 1000 + 1) return;
  log_printf(TRANSCRIBE_LOG_LEVEL_WARN,
             "gigaam run: audio is %.1f s, beyond the ~%d s window this model was trained on; transcription may be "
             "degraded. Split long audio into <=%d s segments. See transcribe_capabilities.max_audio_ms.",
             static_cast<double>(ms) / 1000.0, kTrainedSeconds, kTrainedSeconds);
}

// A session can run only with a model that has at least one backend; run_batch makes the same
// backend check through its own predicate.
bool usable(const GigaamSession* s) {
  return s != nullptr && s->model != nullptr &&
         !static_cast<const GigaamModel*>(s->model)->backend_selection.backends.empty();
}

// Context, graph, scheduler and allocation; the session's mel buffer goes in.
transcribe_status prepare(GigaamSession& s, const GigaamModel& m, int32_t T, int32_t B, bool masked, EncoderGraph& g) {
  // The pointer refers to a tensor in the compute context, which the next line resets, so it would
  // dangle if kept.
  s.last_enc_out = nullptr;
  if (!encdec::reset_graph_ctx(s.compute_ctx, 4u << 20)) return oom("compute context allocation failed");
  g = build_encoder_graph(s.compute_ctx, m.weights, m.hparams, T, m.backend_name.c_str(), B, masked);
  if (g.mel_in == nullptr || g.enc_out == nullptr || g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (causal_lm::ensure_scheduler(s, m, "gigaam") != TRANSCRIBE_STATUS_OK) return oom("scheduler allocation failed");
  // The scheduler is kept between runs, so the previous graph's assignments have to be dropped
  // before a new graph is allocated.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return oom("encoder graph allocation failed");
  // Inputs can be written only now, since tensors have no memory until the graph is allocated. The
  // byte count comes from the tensor, so the mel buffer must already hold the full T by num_mels
  // by B features.
  ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, ggml_nbytes(g.mel_in));
  if (g.positions != nullptr) {
    std::vector<int32_t> pos(static_cast<size_t>(g.positions->ne[0]));
    // Plain frame indices 0 to T' - 1, shared by all utterances of a batch.
    std::iota(pos.begin(), pos.end(), 0);
    ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  }
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status compute(GigaamSession& s, const GigaamModel&, const EncoderGraph& g, const char* line) {
  return backend::compute_graph(s.sched, g.graph, s.n_threads, s.thread_choice, line,
                                s.encode_us);
}

// Reads intermediate results after a compute. Tensors found by name are skipped when the graph
// lacks them. With every_block set, each block's output is dumped under one common stage and the
// final encoder output is left out.
void dump_blocks(const EncoderGraph& g, bool every_block) {
  auto dump = [&](const char* name, const char* stage) {
    if (ggml_tensor* t = ggml_graph_get_tensor(g.graph, name)) debug::dump_tensor(name, t, stage);
  };
  dump("enc.subsample.out", "encoder.subsample");
  dump("enc.block.0.after_attn", "encoder.block.0");
  dump("enc.block.0.after_conv", "encoder.block.0");
  auto block = [&](int32_t i, const char* stage) {
    // The middle and last indices start at -1 in EncoderGraph, so an unset one is ignored here.
    if (i < 0 || static_cast<size_t>(i) >= g.block_outputs.size()) return;
    char name[64];
    std::snprintf(name, sizeof name, "enc.block.%d.out", i);
    debug::dump_tensor(name, g.block_outputs[static_cast<size_t>(i)], stage);
  };
  if (every_block) {
    for (size_t i = 0; i < g.block_outputs.size(); ++i) block(static_cast<int32_t>(i), "encoder.block.bisect");
    return;
  }
  block(0, "encoder.block.0");
  block(g.mid_index, "encoder.block.mid");
  block(g.last_index, "encoder.block.last");
  dump("enc.out", "encoder.out");
}

// Valid frames after each subsampling stage: 1 for the first v_b entries of b's row.
void upload_subsampling_masks(int32_t n, const std::vector<int32_t>& frames, ggml_tensor* mask, int32_t stage) {
  if (mask == nullptr) return;
  const int64_t L = mask->ne[0];
  std::vector<float> host(static_cast<size_t>(n) * static_cast<size_t>(L), 0.0f);
  for (int32_t b = 0; b < n; ++b) {
    const int32_t T = frames[static_cast<size_t>(b)];
    // Each stride-2 stage rounds up. With T = 101 the first stage keeps 100 / 2 + 1 = 51 frames
    // and the second 100 / 4 + 1 = 26. The cap at L keeps the fill inside the utterance's own row.
    const int64_t v = std::min<int64_t>(stage == 1 ? (T - 1) / 2 + 1 : (T - 1) / 4 + 1, L);
    std::fill_n(host.begin() + static_cast<std::ptrdiff_t>(b * L), v, 1.0f);
  }
  ggml_backend_tensor_set(mask, host.data(), 0, host.size() * sizeof(float));
}

}  // namespace

// Takes one utterance through features, encoder and host decoder in sequence, returning the first
// error. The session's buffers are reused from call to call, so results of an earlier run in mel
// and enc_out are overwritten.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
  auto* s = static_cast<GigaamSession*>(session);
  if (pcm == nullptr || n_samples <= 0 || !usable(s)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto& m = *static_cast<const GigaamModel*>(s->model);
  const HParams& hp = m.hparams;
  // The callback is polled once here, before any work is done.
  if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
    s->was_aborted = true;
    return TRANSCRIBE_STATUS_ABORTED;
  }
  debug::init_dump_dir();
  warn_long(hp, n_samples);
  const int64_t t0 = ggml_time_us();
  int32_t T = 0;
  if (transcribe_status st = compute_log_mel(m.mel, pcm, n_samples, s->mel, T, s->n_threads);
      st != TRANSCRIBE_STATUS_OK) {
    log_printf(kErr, "gigaam run: input too short: %d samples, one frame needs at least %d", n_samples,
               min_mel_samples(m.mel));
    return st;
  }
  s->mel_us = ggml_time_us() - t0;
  if (debug::dump_enabled()) {
    const int64_t shape[] = {hp.num_mels, T};
    debug::dump_host_f32("frontend.mel.out", s->mel.data(), static_cast<int64_t>(s->mel.size()), shape, 2,
                         "frontend.mel");
  }
  EncoderGraph g;
  // A single utterance has no padding, so the graph is built without masks.
  if (transcribe_status st = prepare(*s, m, T, 1, false, g); st != TRANSCRIBE_STATUS_OK) return st;
  debug::dump_tensor("enc.mel.in", g.mel_in, "encoder.mel");
  if (transcribe_status st = compute(*s, m, g, "gigaam: graph_compute failed"); st != TRANSCRIBE_STATUS_OK) return st;
  if (debug::dump_enabled()) dump_blocks(g, false);
  // Stays valid until the next prepare, which clears it before resetting the context it lives in.
  s->last_enc_out = g.enc_out;
  if (g.encoded == nullptr) {
    log_printf(kErr, "gigaam: rnnt.encoded missing");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // The innermost dimension is the feature width, so the buffer read below is Tp consecutive
  // frames of D floats, the layout the host decoders take.
  const int32_t D = static_cast<int32_t>(g.encoded->ne[0]), Tp = static_cast<int32_t>(g.encoded->ne[1]);
  s->enc_out.resize(static_cast<size_t>(D) * static_cast<size_t>(Tp));
  ggml_backend_tensor_get(g.encoded, s->enc_out.data(), 0, s->enc_out.size() * sizeof(float));
  if (hp.head_kind == kRnnt && debug::dump_enabled()) {
    const int64_t shape[] = {Tp, D};
    debug::dump_host_f32("rnnt.encoded", s->enc_out.data(), static_cast<int64_t>(s->enc_out.size()), shape, 2,
                         "decoder.rnnt.encoded");
  }
  // The index -1 stands for a run outside a batch; batched passes the utterance's position
  // instead.
  return decode_encoder_output(*s, m, s->enc_out.data(), Tp, D, -1);
}

namespace {

// One encoder graph over the padded batch: every utterance's encoder rows, and how many are its own.
transcribe_status encode_batch(GigaamSession& s, const GigaamModel& m, const int32_t* n_samples, const BatchFeatures& f,
                               EncodedBatch& out) {
  const HParams& hp = m.hparams;
  const auto n = static_cast<int32_t>(f.frames.size());
  const auto N = static_cast<size_t>(n);
  for (int32_t i = 0; i < n; ++i) warn_long(hp, n_samples[i]);
  const bool ragged = f.ragged;
  const std::vector<int32_t>& frames = f.frames;
  // Each utterance's features are mel-major already: num_mels rows of T_b frames.
  pack_feature_batch(s.mel, f.rows, frames, hp.num_mels, f.T_max);
  EncoderGraph g;
  // Masks are requested only when lengths differ. Utterances of equal length fill the batch
  // completely and need none.
  if (transcribe_status st = prepare(s, m, f.T_max, n, ragged, g); st != TRANSCRIBE_STATUS_OK) return st;
  if (g.encoded == nullptr || g.encoded->ne[0] < 1 || g.encoded->ne[1] < 1) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const int32_t D = static_cast<int32_t>(g.encoded->ne[0]), Tp = static_cast<int32_t>(g.encoded->ne[1]);
  std::vector<int32_t>& enc_frames = out.valid;
  // A reference into the output, so the counts set here are what the decoders later receive. The
  // full length is right for an even batch and is corrected below for a ragged one.
  enc_frames.assign(N, Tp);
  if (ragged) {
    // The same rounding as the second subsampling stage. An utterance of 101 frames padded to 200
    // owns 26 of the 50 encoder frames. All four masks have to be uploaded after prepare has
    // allocated them and before the compute reads them.
    for (size_t b = 0; b < N; ++b) enc_frames[b] = std::min((frames[b] - 1) / 4 + 1, Tp);
    graph::upload_padding_mask(g.attn_pad_mask, enc_frames, Tp, n);
    graph::upload_valid_mask(g.conv_pad_mask, enc_frames, Tp, n);
    upload_subsampling_masks(n, frames, g.mask_s1, 1);
    upload_subsampling_masks(n, frames, g.mask_s2, 2);
  }
  if (transcribe_status st = compute(s, m, g, "gigaam run_batch: graph_compute failed"); st != TRANSCRIBE_STATUS_OK)
    return st;
  if (debug::dump_enabled() && debug::verbose_dumps_enabled()) dump_blocks(g, true);
  // Comes after the compute, with the session's enc_out as the buffer for the whole batch.
  take_encoded(g.encoded, Tp, D, n, s.enc_out, out);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status batched(GigaamSession& s, const GigaamModel& m, const float* const* pcm, const int32_t* n_samples,
                          int32_t n, const transcribe_run_params* params) {
  // The front ends share the workers: U utterances at a time, the rest of the threads inside each.
  const int32_t W = batch_workers(s.n_threads);
  // Never more front ends than utterances. With 8 workers and 3 utterances, 3 run at once with 8 /
  // 3 = 2 threads each; with 20 utterances, 8 run at once with one thread each.
  const int32_t U = std::max(1, std::min(W, n));
  const int32_t per_utterance = std::max(W / U, 1);
  // Hands over the three stages as callbacks: features per utterance, one encoder pass over a
  // batch, then decoding per utterance.
  return run_encoded_batch(
      s, pcm, n_samples, n, params, &run, U,
      [&](int32_t i, std::vector<float>& rows) {
        int32_t T = 0;
        // A frame count of 0 reports failure. It can't be confused with success, which yields at
        // least one frame. The output rows belong to the call, so parallel front ends don't share
        // the session's mel buffer.
        return compute_log_mel(m.mel, pcm[i], n_samples[i], rows, T, per_utterance) == TRANSCRIBE_STATUS_OK ? T : 0;
      },
      [&](const BatchFeatures& f, EncodedBatch& out) { return encode_batch(s, m, n_samples, f, out); },
      [&](int32_t b, const float* enc, int32_t frames, int32_t D) {
        return decode_encoder_output(s, m, enc, frames, D, b);
      });
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params) {
  // The shared wrapper gets the concrete session and model types, the backend check and the
  // function that does the work.
  return with_batch<GigaamSession, GigaamModel>(
      session, pcm, n_samples, n, params,
      [](const GigaamModel& m) { return !m.backend_selection.backends.empty(); }, &batched);
}

}  // namespace transcribe::gigaam
