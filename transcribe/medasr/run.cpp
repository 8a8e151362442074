// MedASR runs: log-mel frames, one encoder graph for an utterance or a
// padded batch, greedy CTC on the host with 40 ms token times.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <numeric>
#include <string>
#include <vector>

#include "blocks/batch.hpp"
#include "blocks/ctc.hpp"
#include "blocks/dump.hpp"
#include "blocks/lm_family.hpp"
#include "core/log.hpp"
#include "medasr/model.hpp"

namespace transcribe::medasr {

namespace {

// Severity shared by the error lines that this file logs directly.
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;
// Milliseconds per encoder frame in the token records, so 25 frames span one second. It is a
// constant here, while warn_rope_range takes its frame length from the hyperparameters.
constexpr int64_t kFrameMs = 40;

transcribe_status oom(const char* what) { return out_of_memory("medasr", what); }

// Tests run from left to right: the session pointer must hold before its model is read, and the
// model before its backend list. A model with an empty backend list counts as unusable because no
// graph could be scheduled on it.
bool usable(const MedAsrSession* s) {
  return s != nullptr && s->model != nullptr &&
         !static_cast<const MedAsrModel*>(s->model)->backend_selection.backends.empty();
}

// Mel-major bands to frame-major rows.
void transpose(const std::vector<float>& mel, int32_t M, int32_t T, float* out) {
  // With M = 2 and T = 3, band 1 of frame 0 moves from mel[3] to out[1]. The caller must size
  // `out` to M * T floats beforehand. The size_t casts keep the index products from overflowing 32
  // bits on long audio.
  for (int32_t m = 0; m < M; ++m)
    for (int32_t t = 0; t < T; ++t) out[static_cast<size_t>(t) * M + m] = mel[static_cast<size_t>(m) * T + t];
}

// Warns without stopping the run, and a length exactly at the limit passes silently. `utterance`
// is the index within a batch, or -1 for a single run.
void warn_rope_range(const HParams& hp, int32_t Tp, int32_t utterance) {
  if (Tp <= hp.max_pos_emb) return;
  // At 40 ms per frame, 2000 encoder frames would read as 80.0 s.
  const double seconds = static_cast<double>(ms_per_encoder_frame(hp) * Tp) / 1000.0;
  const char* tail =
      "audio is %.1f s (%d encoder frames), beyond the %d-frame RoPE range this model was trained on; transcription "
      "may be degraded past this point. See transcribe_capabilities.max_audio_ms.";
  char text[512];
  std::snprintf(text, sizeof text, tail, seconds, Tp, hp.max_pos_emb);
  warn_run("medasr", utterance, text);
}

// Builds, allocates and fills the encoder graph for B utterances of T mel frames each. The caller
// must have put the frame-major mel rows in s.features first, and when `masks` is set it must
// upload the padding masks itself before calling compute().
transcribe_status prepare(MedAsrSession& s, const MedAsrModel& m, int32_t T, int32_t B, bool masks, EncoderGraph& g) {
  // The old output tensor lives in the context that the next line resets, so the pointer is
  // dropped first and cannot dangle if a later step fails.
  s.last_output = nullptr;
  if (!encdec::reset_graph_ctx(s.compute_ctx, 4u << 20)) return oom("compute context allocation failed");
  g = build_encoder_graph(s.compute_ctx, m.weights, m.hparams, T, m.backend_name.c_str(), B, masks);
  if (g.mel_in == nullptr || g.logits == nullptr || g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (causal_lm::ensure_scheduler(s, m, "medasr") != TRANSCRIBE_STATUS_OK) return oom("scheduler allocation failed");
  // The scheduler is reused between runs. Its previous assignment has to be cleared before it can
  // allocate a new graph.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return oom("encoder graph allocation failed");
  // Input tensors have no memory until the scheduler has allocated the graph, so uploads start
  // here. The byte count comes from the tensor, which means s.features must hold at least that
  // many bytes.
  ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
  std::vector<int32_t> pos(static_cast<size_t>(g.positions->ne[0]));
  // Positions are simply 0 to T'-1, one per encoder frame, and the whole batch shares them.
  std::iota(pos.begin(), pos.end(), 0);
  ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
  // The folded batch-norm values live in host vectors and enter as graph inputs, so they are
  // uploaded again for each new graph. The loop stops at the shorter of the two lists.
  for (size_t l = 0; l < g.bn_scale.size() && l < m.weights.bn_scale.size(); ++l) {
    ggml_backend_tensor_set(g.bn_scale[l], m.weights.bn_scale[l].data(), 0, ggml_nbytes(g.bn_scale[l]));
    ggml_backend_tensor_set(g.bn_shift[l], m.weights.bn_shift[l].data(), 0, ggml_nbytes(g.bn_shift[l]));
  }
  return TRANSCRIBE_STATUS_OK;
}

// Runs the prepared graph and passes the session's encode time to the helper. `line` is the
// message for a failed compute, which lets single and batched runs be told apart in the log.
transcribe_status compute(MedAsrSession& s, const MedAsrModel&, const EncoderGraph& g, const char* line) {
  return backend::compute_graph(s.sched, g.graph, s.n_threads, s.thread_choice, line,
                                s.encode_us);
}

void dump_stages(const EncoderGraph& g, const HParams& hp) {
  // Stages are looked up by tensor name in the finished graph, and a name that is not found is
  // skipped without an error.
  auto dump = [&](const char* name, const char* stage) {
    if (ggml_tensor* t = ggml_graph_get_tensor(g.graph, name)) debug::dump_tensor(name, t, stage);
  };
  dump("enc.subsampling.out", "encoder.subsampling");
  for (const char* n : {"enc.block.0.post_ff1", "enc.block.0.post_attn", "enc.block.0.post_conv", "enc.block.0.post_ff2"})
    dump(n, "encoder.block.0");
  for (int32_t l = 0; l < hp.n_layers; ++l) {
    char name[32];
    std::snprintf(name, sizeof name, "enc.block.%d.out", l);
    dump(name, "encoder.block");
  }
  dump("enc.out_norm.out", "encoder.out_norm");
  dump("enc.ctc_logits", "encoder.ctc_logits");
}

// Text and token records of one utterance from its greedy ids.
void assemble(transcribe_session& s, const Tokenizer& tok, const std::vector<int32_t>& ids,
              const std::vector<int32_t>& frames) {
  // The raw text keeps what the tokenizer produced, while the full text loses at most one leading
  // space: " chest pain" becomes "chest pain". Empty ids are valid and still count as a result.
  s.raw_text = tok.decode(ids.data(), static_cast<int32_t>(ids.size()));
  s.full_text = !s.raw_text.empty() && s.raw_text[0] == ' ' ? s.raw_text.substr(1) : s.raw_text;
  s.has_result = true;
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
  // The session may hold tokens from an earlier run, so they go before new ones are appended.
  // `ids` and `frames` run in parallel, and a token's time comes from the frame at its own index.
  s.tokens.clear();
  ctc::append_frame_tokens(s.tokens, ids, frames, kFrameMs, [&tok](int32_t id) { return tok.piece(id); });
}

}  // namespace

// The second form captures the tokenizer by reference, so the returned function must not outlive
// it. The callers here use it at once, on a tokenizer that the model owns.
std::function<bool(int32_t)> withheld_ids(const Tokenizer& tok) {
  if (tok.token_types.empty()) return [](int32_t id) { return id >= 1 && id <= 3; };
  return [&tok](int32_t id) { return tok.is_control(id); };
}

void ctc_greedy(const float* logits, int32_t V, int32_t T, int32_t blank_id,
                const std::function<bool(int32_t)>& withheld, std::vector<int32_t>& ids, std::vector<int32_t>& frames) {
  std::vector<int32_t> all_frames;
  // Repeats are merged before withheld ids are dropped, and that order matters. With id 2
  // withheld, the frame ids 5 5 2 5 reduce to 5 2 5 and then to 5 5. Dropping 2 first would leave
  // 5 5 5, which merges into a single 5.
  const std::vector<int32_t> all = ctc::greedy_ids(logits, T, V, blank_id, &all_frames);
  ids.clear();
  frames.clear();
  for (size_t i = 0; i < all.size(); ++i)
    if (!withheld(all[i])) {
      // Ids and frames are pushed together so that both lists stay the same length.
      ids.push_back(all[i]);
      frames.push_back(all_frames[i]);
    }
}

namespace {

// Audio that leaves no encoder frame: the line says how much the model needs.
transcribe_status too_short(const MedAsrModel& m, int32_t n_samples, transcribe_status st) {
  const int64_t frames = min_mel_frames(m.hparams);
  // The front end takes a 32-bit frame count, so the 64-bit minimum is clamped before the cast
  // instead of wrapping.
  const int64_t need = m.frontend->min_samples(static_cast<int32_t>(std::min<int64_t>(frames, INT32_MAX)));
  log_printf(kErr, "medasr run: input too short: %d samples, one encoder frame needs at least %lld (%lld mel frames)",
             n_samples, static_cast<long long>(need), static_cast<long long>(frames));
  return st;
}

}  // namespace

// Single-utterance path: the mel frames go through prepare() and compute() without masks, since
// one utterance has no padding, and the logits are then decoded on the host.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
  auto* s = static_cast<MedAsrSession*>(session);
  if (n_samples < 1 || pcm == nullptr || !usable(s)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto& m = *static_cast<const MedAsrModel*>(s->model);
  const HParams& hp = m.hparams;
  // The abort callback is polled here, before any work starts, and this function does not ask it
  // again.
  if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
    s->was_aborted = true;
    return TRANSCRIBE_STATUS_ABORTED;
  }
  debug::init_dump_dir();
  const int64_t t0 = ggml_time_us();
  std::vector<float> mel;
  // The front end sets M and T. Any failure it reports is logged as input that is too short, but
  // its own status is what the caller receives.
  int32_t M = 0, T = 0;
  if (transcribe_status st = m.frontend->compute(pcm, static_cast<size_t>(n_samples), mel, M, T, s->n_threads);
      st != TRANSCRIBE_STATUS_OK)
    return too_short(m, n_samples, st);
  if (T < 1) return too_short(m, n_samples, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  s->features.resize(static_cast<size_t>(M) * static_cast<size_t>(T));
  transpose(mel, M, T, s->features.data());
  s->mel_us = ggml_time_us() - t0;
  // A few mel frames can still shrink to nothing in the two stride convolutions, so the encoder
  // length needs its own check even when T is at least 1.
  const int32_t Tp = encoder_frames(hp, T);
  warn_rope_range(hp, Tp, -1);
  if (Tp < 1) return too_short(m, n_samples, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  EncoderGraph g;
  if (transcribe_status st = prepare(*s, m, T, 1, false, g); st != TRANSCRIBE_STATUS_OK) return st;
  debug::dump_tensor("mel.in", g.mel_in, "encoder.mel");
  if (transcribe_status st = compute(*s, m, g, "medasr: graph_compute failed"); st != TRANSCRIBE_STATUS_OK) return st;
  // Reading the encoder output back costs a copy of the whole tensor, so it happens only while
  // dumping is enabled.
  if (debug::dump_enabled()) {
    dump_stages(g, hp);
    s->enc_dump.resize(static_cast<size_t>(ggml_nelements(g.out_norm)));
    ggml_backend_tensor_get(g.out_norm, s->enc_dump.data(), 0, s->enc_dump.size() * sizeof(float));
    // The dump shape lists frames first and then width, the reverse of ggml's ne order, in which
    // the fastest axis comes first.
    const int64_t shape[] = {g.out_norm->ne[1], hp.hidden};
    debug::dump_host_f32("dec.enc_out", s->enc_dump.data(), static_cast<int64_t>(s->enc_dump.size()), shape, 2,
                         "decoder.enc_out");
  }
  s->last_output = g.logits;
  // Decode time starts before the logits are copied to the host, so it covers that transfer as
  // well as the greedy search.
  const int64_t t1 = ggml_time_us();
  const int32_t V = static_cast<int32_t>(g.logits->ne[0]), Te = static_cast<int32_t>(g.logits->ne[1]);
  // The greedy search walks the buffer in steps of V, one row per frame. A vocabulary that differs
  // from the hyperparameters would make its ids meaningless to the tokenizer.
  if (Te < 1 || V != hp.vocab_size) {
    log_printf(kErr, "medasr: ctc_logits shape mismatch (vocab=%d T_enc=%d)", V, Te);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  s->logits.resize(static_cast<size_t>(V) * static_cast<size_t>(Te));
  ggml_backend_tensor_get(g.logits, s->logits.data(), 0, s->logits.size() * sizeof(float));
  std::vector<int32_t> ids, frames;
  ctc_greedy(s->logits.data(), V, Te, hp.blank_id, withheld_ids(m.tokenizer_), ids, frames);
  s->decode_us = ggml_time_us() - t1;
  assemble(*s, m.tokenizer_, ids, frames);
  return TRANSCRIBE_STATUS_OK;
}

namespace {

// Utterance `pcm`'s log-mel frames as frame-major rows; its frame count, 0 when it has none.
int32_t mel_rows(const MedAsrModel& m, const float* pcm, int32_t n_samples, std::vector<float>& rows) {
  std::vector<float> mel;
  int32_t M = 0, T = 0;
  // The front end gets one thread per call here, while run() gives it the session's thread count.
  // A failure and an empty result both come back as 0 frames.
  if (m.frontend->compute(pcm, static_cast<size_t>(n_samples), mel, M, T, 1) != TRANSCRIBE_STATUS_OK || T < 1) return 0;
  rows.resize(static_cast<size_t>(M) * static_cast<size_t>(T));
  transpose(mel, M, T, rows.data());
  return T;
}

// One encoder graph over the padded batch: the logits of every utterance, and its encoder frames.
transcribe_status encode_batch(MedAsrSession& s, const MedAsrModel& m, const BatchFeatures& f, EncodedBatch& out) {
  const HParams& hp = m.hparams;
  const auto n = static_cast<int32_t>(f.frames.size());
  const auto N = static_cast<size_t>(n);
  // Masks are needed only when lengths differ. Utterances of equal length fill the batch
  // completely and take the same unmasked graph as a single run.
  const bool masks = f.ragged;
  // If even the longest utterance leaves no encoder frame, none of the others can, so this is
  // checked before anything is packed.
  if (encoder_frames(hp, f.T_max) < 1) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  pack_frame_major(s.features, f, hp.num_mels);
  EncoderGraph g;
  if (transcribe_status st = prepare(s, m, f.T_max, n, masks, g); st != TRANSCRIBE_STATUS_OK) return st;
  // An alias for the caller's list: these counts leave out the padding, and the masks below are
  // built from them.
  std::vector<int32_t>& enc_frames = out.valid;
  enc_frames.resize(N);
  for (size_t b = 0; b < N; ++b) {
    enc_frames[b] = encoder_frames(hp, f.frames[b]);
    warn_rope_range(hp, enc_frames[b], static_cast<int32_t>(b));
  }
  const int32_t Tp = static_cast<int32_t>(g.positions->ne[0]);
  // The masks are graph inputs, so they can be written only after prepare() has allocated them and
  // must be written before compute() reads them.
  if (masks) {
    graph::upload_padding_mask(g.attn_pad_mask, enc_frames, Tp, n);
    graph::upload_valid_mask(g.conv_pad_mask, enc_frames, Tp, n);
  }
  if (transcribe_status st = compute(s, m, g, "medasr run_batch: graph_compute failed"); st != TRANSCRIBE_STATUS_OK)
    return st;
  if (debug::dump_enabled()) {
    s.enc_dump.resize(static_cast<size_t>(ggml_nelements(g.out_norm)));
    ggml_backend_tensor_get(g.out_norm, s.enc_dump.data(), 0, s.enc_dump.size() * sizeof(float));
    // Each utterance takes Tp * hidden floats in the dump, padding frames included, so utterance b
    // starts at b * per.
    const int64_t per = static_cast<int64_t>(Tp) * hp.hidden;
    for (int32_t b = 0; b < n; ++b) {
      const std::string name = "dec.enc_out.b" + std::to_string(b);
      const int64_t shape[] = {Tp, hp.hidden};
      debug::dump_host_f32(name.c_str(), s.enc_dump.data() + b * per, per, shape, 2, "decoder.enc_out");
    }
  }
  const int32_t V = static_cast<int32_t>(g.logits->ne[0]);
  if (Tp < 1 || V != hp.vocab_size) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  take_encoded(g.logits, Tp, V, n, s.logits, out);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status batched(MedAsrSession& s, const MedAsrModel& m, const float* const* pcm, const int32_t* n_samples,
                          int32_t n, const transcribe_run_params* params) {
  // Supplies the three model-specific steps to the shared batch driver: mel rows for one
  // utterance, one encoder pass over the padded features, and greedy decoding of one utterance's
  // logits. The last step writes its text and tokens into the session just as run() does.
  return run_encoded_batch(
      s, pcm, n_samples, n, params, &run, batch_workers(s.n_threads),
      [&](int32_t i, std::vector<float>& rows) { return mel_rows(m, pcm[i], n_samples[i], rows); },
      [&](const BatchFeatures& f, EncodedBatch& out) { return encode_batch(s, m, f, out); },
      [&](int32_t, const float* logits, int32_t frames, int32_t V) {
        const int64_t t1 = ggml_time_us();
        std::vector<int32_t> ids, fr;
        ctc_greedy(logits, V, frames, m.hparams.blank_id, withheld_ids(m.tokenizer_), ids, fr);
        s.decode_us = ggml_time_us() - t1;
        assemble(s, m.tokenizer_, ids, fr);
        return TRANSCRIBE_STATUS_OK;
      });
}

}  // namespace

// The predicate asks for a non-empty backend list, the same condition that usable() sets for
// single runs.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params) {
  return with_batch<MedAsrSession, MedAsrModel>(
      session, pcm, n_samples, n, params,
      [](const MedAsrModel& m) { return !m.backend_selection.backends.empty(); }, &batched);
}

}  // namespace transcribe::medasr
