// SenseVoice runs: filter banks, one encoder graph for one utterance or a
// padded batch, and greedy CTC per utterance.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "blocks/batch.hpp"
#include "blocks/dump.hpp"
#include "blocks/graph.hpp"
#include "blocks/lm_family.hpp"
#include "core/log.hpp"
#include "sensevoice/model.hpp"

namespace transcribe::sensevoice {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;
// Matches the 30000 ms that load_into puts in max_audio_ms; change the two together.
constexpr int32_t kTrainedSeconds = 30;
transcribe_status oom(const char* what) { return out_of_memory("sensevoice", what); }

// Widened before the multiply: in 32 bits the product would overflow above 2147483 samples, about
// 134 s at 16 kHz. The division drops any part of a millisecond.
int64_t duration_ms(int32_t n_samples, int32_t sample_rate) {
  return static_cast<int64_t>(n_samples) * 1000 / sample_rate;
}

// Only warns; the run goes on. Exactly 30000 ms passes silently. run gives -1 as the utterance,
// while a batch gives the index.
void warn_long(int64_t ms, int32_t utterance) {
  if (ms <= kTrainedSeconds * 1000) return;
  const char* tail =
      "audio is %.1f s, beyond the ~%d s window this model was trained on; accuracy may degrade and memory use grows "
      "quadratically. Split long audio into <=%d s segments (e.g. with VAD). See transcribe_capabilities.max_audio_ms.";
  char text[512];
  std::snprintf(text, sizeof text, tail, static_cast<double>(ms) / 1000.0, kTrainedSeconds, kTrainedSeconds);
  warn_run("sensevoice", utterance, text);
}

// The session and its model pointer are tested before the cast. A model without a backend or a
// front end is turned down too.
bool usable(const SenseVoiceSession* s) {
  if (s == nullptr || s->model == nullptr) return false;
  const auto& m = *static_cast<const SenseVoiceModel*>(s->model);
  return !m.backend_selection.backends.empty() && m.fbank != nullptr;
}

// Fresh context, graph, scheduler and allocation for T frames of B utterances.
transcribe_status prepare(SenseVoiceSession& s, const SenseVoiceModel& m, int32_t T, int32_t B, bool masks,
                          EncoderGraph& g) {
  // 8u << 20 is 8 MiB. The tensor pointers in g belong to this context, so they must not be used
  // after the next prepare on the same session.
  if (!encdec::reset_graph_ctx(s.compute_ctx, 8u << 20)) return oom("compute context allocation failed");
  g = build_encoder_graph(s.compute_ctx, m.weights, m.hparams, T, B, masks);
  // build_encoder_graph returns no status, so its failure is recognised by null members.
  if (g.graph == nullptr || g.log_probs == nullptr || g.features == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (causal_lm::ensure_scheduler(s, m, "sensevoice") != TRANSCRIBE_STATUS_OK)
    return oom("scheduler allocation failed");
  // The scheduler is kept in the session, so the previous graph's allocation is cleared before
  // this one is placed. Inputs can be uploaded only after the allocation succeeds, because they
  // have no memory until then.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return oom("encoder graph allocation failed");
  return TRANSCRIBE_STATUS_OK;
}

// Needs a graph allocated by prepare. The index tensors have no batch extent, so one language and
// one text-norm choice hold for the whole batch. The event/emotion rows are fixed at 1 and 2.
void upload_prefix(const EncoderGraph& g, const HParams& hp, const char* language, const transcribe_run_params* params) {
  const int32_t lid = prefix_language_id(hp, language);
  const int32_t ev[2] = {1, 2};
  const int32_t tn = prefix_textnorm_id(hp, params);
  ggml_backend_tensor_set(g.lid_idx, &lid, 0, sizeof lid);
  ggml_backend_tensor_set(g.event_emo_idx, ev, 0, sizeof ev);
  ggml_backend_tensor_set(g.textnorm_idx, &tn, 0, sizeof tn);
}

// line is the message format for a failed compute, with %d for the status. The session supplies
// the scheduler and thread settings, and encode_us is handed over for the timing.
transcribe_status compute(SenseVoiceSession& s, const SenseVoiceModel&, const EncoderGraph& g, const char* line) {
  return backend::compute_graph(s.sched, g.graph, s.n_threads, s.thread_choice, line,
                                s.encode_us);
}

// Looks stages up by tensor name; a name that the graph lacks is skipped, so renaming a tensor
// silently drops its dump.
void dump_stages(const EncoderGraph& g, const HParams& hp) {
  if (!debug::dump_enabled()) return;
  auto dump = [&](const std::string& name, const char* stage) {
    if (ggml_tensor* t = ggml_graph_get_tensor(g.graph, name.c_str())) debug::dump_tensor(name.c_str(), t, stage);
  };
  auto layer = [](const char* prefix, int32_t i) { return std::string(prefix) + "." + std::to_string(i) + ".out"; };
  dump("frontend.fbank.lfr.cmvn.out", "frontend.lfr.cmvn");
  dump("enc.prefix.lid_emb", "encoder.prefix.lid");
  dump("enc.prefix.event_emo_emb", "encoder.prefix.event_emo");
  dump("enc.prefix.textnorm_emb", "encoder.prefix.textnorm");
  dump("enc.input.with_prefix", "encoder.input.with_prefix");
  dump("enc.embed.out", "encoder.embed.pos_added");
  dump("enc.encoders0.0.out", "encoder.encoders0.0");
  // One of the n_blocks belongs to the encoders0 stack, the rest to this one. With n_blocks = 50,
  // n is 49 and layers 0, 24 and 48 are dumped. With n = 2 the middle and last are both layer 1,
  // which is dumped once.
  const int32_t n = hp.n_blocks - 1;
  dump(layer("enc.encoders", 0), "encoder.encoders.0");
  if (n >= 2) {
    dump(layer("enc.encoders", n / 2), "encoder.encoders.mid");
    if (n - 1 != n / 2) dump(layer("enc.encoders", n - 1), "encoder.encoders.last");
  }
  dump("enc.after_norm.out", "encoder.after_norm");
  // The same choice for the second stack: tp_blocks = 20 dumps layers 0, 10 and 19, and zero
  // blocks dump none.
  if (hp.tp_blocks > 0) dump(layer("enc.tp_encoders", 0), "encoder.tp_encoders.0");
  if (hp.tp_blocks >= 2) {
    dump(layer("enc.tp_encoders", hp.tp_blocks / 2), "encoder.tp_encoders.mid");
    if (hp.tp_blocks - 1 != hp.tp_blocks / 2) dump(layer("enc.tp_encoders", hp.tp_blocks - 1), "encoder.tp_encoders.last");
  }
  dump("enc.tp_norm.out", "encoder.tp_norm");
  dump("ctc.logits.raw", "ctc.logits.raw");
  dump("ctc.log_probs", "ctc.log_probs");
}

// A null result means that no language was given: the lang_auto row is used and decode_ctc detects
// the language.
const char* language_of(const transcribe_run_params* p) { return p != nullptr ? p->language : nullptr; }

}  // namespace

// Takes one utterance through features, graph, upload, compute and decoding. Each stage needs the
// one before it, and a failed one returns its status at once.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  auto* s = static_cast<SenseVoiceSession*>(session);
  if (n_samples < 1 || pcm == nullptr || !usable(s)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto& m = *static_cast<const SenseVoiceModel*>(s->model);
  const HParams& hp = m.hparams;
  // Asked before reset_results, so an abort here leaves the session's earlier results in place.
  if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
    s->was_aborted = true;
    return TRANSCRIBE_STATUS_ABORTED;
  }
  debug::init_dump_dir();
  // decode_ctc appends, so without this reset the tokens and segments of the previous run would
  // remain.
  s->reset_results();
  s->mel_us = s->encode_us = s->decode_us = 0;
  warn_long(duration_ms(n_samples, hp.sample_rate), -1);
  const int64_t t0 = ggml_time_us();
  const int32_t T = m.fbank->compute(pcm, static_cast<size_t>(n_samples), s->features);
  s->mel_us = ggml_time_us() - t0;
  // The old results are already gone at this point, so a too short input leaves the session
  // without a result.
  if (T < 1) {
    log_printf(kErr, "sensevoice run: input too short for kaldi fbank (n_samples=%d → T_lfr=0)", n_samples);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  EncoderGraph g;
  // A batch of one has no padding, so no masks are requested.
  if (transcribe_status st = prepare(*s, m, T, 1, false, g); st != TRANSCRIBE_STATUS_OK) return st;
  // The byte count comes from the tensor, so s->features must hold T × d_input floats.
  ggml_backend_tensor_set(g.features, s->features.data(), 0, ggml_nbytes(g.features));
  upload_prefix(g, hp, language_of(params), params);
  // Positions also cover the 4 prefix rows; their width is d_input, because they are added before
  // the encoder.
  make_sinusoidal_positions(s->positions, hp.d_input, T + 4);
  if (ggml_graph_get_tensor(g.graph, "pe.in") == nullptr) {
    log_printf(kErr, "sensevoice run: pe.in not found in graph");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  ggml_backend_tensor_set(g.pe, s->positions.data(), 0, ggml_nbytes(g.pe));
  if (debug::dump_enabled()) debug::dump_tensor("frontend.in", g.features, "frontend.in");
  if (transcribe_status st = compute(*s, m, g, "sensevoice run: graph compute failed (%d)"); st != TRANSCRIBE_STATUS_OK)
    return st;
  dump_stages(g, hp);
  const int32_t F = T + 4, V = hp.vocab_size;
  // Vocabulary is the innermost extent, so the buffer is F rows of V values: T = 100 and V = 1000
  // need 104 × 1000 floats.
  s->log_probs.resize(static_cast<size_t>(F) * static_cast<size_t>(V));
  ggml_backend_tensor_get(g.log_probs, s->log_probs.data(), 0, s->log_probs.size() * sizeof(float));
  decode_ctc(*s, m, params, s->log_probs.data(), F, V, language_of(params), n_samples);
  return TRANSCRIBE_STATUS_OK;
}

namespace {

// One encoder graph over the padded batch: every utterance's log-probs, of its frames and the 4 prefix rows.
transcribe_status encode_batch(SenseVoiceSession& s, const SenseVoiceModel& m, const int32_t* n_samples,
                               const transcribe_run_params* params, const BatchFeatures& f, EncodedBatch& out) {
  const HParams& hp = m.hparams;
  const auto n = static_cast<int32_t>(f.frames.size());
  const auto N = static_cast<size_t>(n);
  const int32_t T_max = f.T_max;
  // Utterances of equal length need no padding, so the masks are left out. The same flag guards
  // the upload below, since without masks those tensors are null.
  const bool masks = f.ragged;
  for (int32_t i = 0; i < n; ++i)
    if (hp.sample_rate >= 1) warn_long(duration_ms(n_samples[i], hp.sample_rate), i);
  // Frame-major per utterance: [B][T_max][d_input], zero past each utterance's frames.
  std::vector<float> packed;
  pack_frame_major(packed, f, hp.d_input);
  EncoderGraph g;
  if (transcribe_status st = prepare(s, m, T_max, n, masks, g); st != TRANSCRIBE_STATUS_OK) return st;
  ggml_backend_tensor_set(g.features, packed.data(), 0, ggml_nbytes(g.features));
  upload_prefix(g, hp, language_of(params), params);
  // Every row of the batch is as long as the longest utterance plus the prefix.
  const int32_t F = T_max + 4, V = hp.vocab_size;
  make_sinusoidal_positions(s.positions, hp.d_input, F);
  if (g.pe == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_backend_tensor_set(g.pe, s.positions.data(), 0, ggml_nbytes(g.pe));
  std::vector<int32_t>& valid = out.valid;
  valid.resize(N);
  // The prefix rows count as valid. Frames of 50 and 80 give F = 84 and valid lengths 54 and 84,
  // so the masks hide the last 30 rows of the first utterance.
  for (size_t b = 0; b < N; ++b) valid[b] = f.frames[b] + 4;
  if (masks) {
    graph::upload_padding_mask(g.attn_mask, valid, F, n);
    graph::upload_valid_mask(g.conv_mask, valid, F, n);
  }
  if (transcribe_status st = compute(s, m, g, "sensevoice run_batch: graph compute failed (%d)");
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // Runs after the compute, while g's tensors still exist; it fills out from the
  // log-probabilities, with s.log_probs as the host buffer.
  take_encoded(g.log_probs, F, V, n, s.log_probs, out);
  return TRANSCRIBE_STATUS_OK;
}

// Supplies three steps to the shared batch driver: features for one utterance, one encoder pass
// over the batch, and decoding for one utterance.
transcribe_status batched(SenseVoiceSession& s, const SenseVoiceModel& m, const float* const* pcm,
                          const int32_t* n_samples, int32_t n, const transcribe_run_params* params) {
  return run_encoded_batch(
      s, pcm, n_samples, n, params, &run, batch_workers(s.n_threads),
      [&](int32_t i, std::vector<float>& rows) {
        // Writes to the rows it is given and not to s.features, so utterances do not overwrite
        // each other.
        return m.fbank->compute(pcm[i], static_cast<size_t>(n_samples[i]), rows);
      },
      [&](const BatchFeatures& f, EncodedBatch& out) { return encode_batch(s, m, n_samples, params, f, out); },
      [&](int32_t b, const float* lp, int32_t frames, int32_t V) {
        if (debug::dump_enabled()) {
          const int64_t shape[] = {frames, V};
          // The index in the name keeps the dumps of different utterances apart.
          const std::string name = "ctc.log_probs.b" + std::to_string(b);
          debug::dump_host_f32(name.c_str(), lp, static_cast<int64_t>(frames) * V, shape, 2, "ctc.log_probs");
        }
        // The utterance's own sample count is passed, so its segment ends at its real length and
        // not at the padded one.
        decode_ctc(s, m, params, lp, frames, V, language_of(params), n_samples[b]);
        return TRANSCRIBE_STATUS_OK;
      });
}

}  // namespace

// The lambda makes the same two model checks as usable does for a single run.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params) {
  return with_batch<SenseVoiceSession, SenseVoiceModel>(
      session, pcm, n_samples, n, params,
      [](const SenseVoiceModel& m) { return !m.backend_selection.backends.empty() && m.fbank != nullptr; }, &batched);
}

}  // namespace transcribe::sensevoice
