// The Sortformer family's run: features of the whole input, the diariser's
// streaming loop, then speaker segments from the collected probabilities.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "blocks/dump.hpp"
#include "core/backend.hpp"
#include "core/log.hpp"
#include "sortformer/arch.hpp"
#include "sortformer/model.hpp"

namespace transcribe::sortformer {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// True only when a callback is set and asks to stop; the request is also recorded in was_aborted.
// run polls it once, before any work or reset of results.
bool aborted(transcribe_session* s) {
  if (s == nullptr || s->abort_callback == nullptr || !s->abort_callback(s->abort_user_data)) return false;
  s->was_aborted = true;
  return true;
}

}  // namespace

// The 1e-3 in the divisor keeps silence finite: the scale is then 1000 and zeros stay zero. With a
// largest sample of 0.5 the scale is 1 / 0.501, about 1.996, so 0.5 becomes 0.998, while a sample
// of -0.8 becomes about -1.597: the output is not confined to -1..1. n must be at least 1, because
// the maximum is dereferenced; run checks this.
void peak_normalise(const float* pcm, int32_t n, std::vector<float>& out) {
  // The signed largest sample, as the offline model takes it; a product with the reciprocal, not a quotient,
  // which rounds some samples the other way.
  const float scale = 1.0f / (*std::max_element(pcm, pcm + n) + 1e-3f);
  out.resize(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) out[static_cast<size_t>(i)] = pcm[i] * scale;
}

// Later calls return at once. After a failure sched is still null, so the next run tries again.
// Failing to start the backends and failing to make the scheduler give the same status.
transcribe_status ensure_scheduler(SortformerSession& s, const SortformerModel& m) {
  if (s.sched != nullptr) return TRANSCRIBE_STATUS_OK;
  if (backend::start_session_backends(m.selection, "sortformer", s.backends) != TRANSCRIBE_STATUS_OK)
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  bool oom = false;
  s.sched.reset(backend::new_sched(s.backends.backends, 8192, "sortformer", oom));
  return s.sched != nullptr ? TRANSCRIBE_STATUS_OK : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

bool accepts_ext_kind(const transcribe_model* model, int32_t where, uint32_t kind) {
  return model != nullptr && where == 0 && kind == TRANSCRIBE_EXT_SFST;
}

// No extension is valid and means preset 0 in run. The header is checked for kind and size before
// the cast, since only then may preset be read; 24 is the struct size asserted in arch.cpp.
// Presets 0 to 3 pass and 4 or more is refused.
transcribe_status validate_run_ext(transcribe_session*, const transcribe_run_params* params) {
  const transcribe_ext_header* ext = params != nullptr ? params->ext : nullptr;
  if (ext == nullptr) return TRANSCRIBE_STATUS_OK;
  if (transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_EXT_SFST, 24); st != TRANSCRIBE_STATUS_OK) return st;
  return reinterpret_cast<const transcribe_sortformer_stream_ext*>(ext)->preset >= 4 ? TRANSCRIBE_STATUS_INVALID_ARGUMENT
                                                                                      : TRANSCRIBE_STATUS_OK;
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  // The cast yields null both for a null session and for a session of another family, so one test
  // below covers both.
  auto* s = dynamic_cast<SortformerSession*>(session);
  if (s == nullptr || s->model == nullptr || pcm == nullptr || n_samples < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (aborted(s)) return TRANSCRIBE_STATUS_ABORTED;
  const auto& m = static_cast<const SortformerModel&>(*s->model);
  uint32_t preset = 0;
  if (params != nullptr && params->ext != nullptr) {
    if (transcribe_status st = transcribe_ext_check(params->ext, TRANSCRIBE_EXT_SFST, 24); st != TRANSCRIBE_STATUS_OK)
      return st;
    preset = reinterpret_cast<const transcribe_sortformer_stream_ext*>(params->ext)->preset;
  }
  // Comes after the argument checks, so a call refused above leaves the previous results in place.
  // A failure from here on leaves the session without a result.
  s->reset_results();
  debug::init_dump_dir();
  if (!m.frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  int32_t n_mels = 0, n_frames = 0;
  std::vector<float> scaled;
  // pcm is redirected into scaled, which is declared outside this block so that it outlives the
  // frontend call.
  if (m.core.hparams.peak_normalize) {
    peak_normalise(pcm, n_samples, scaled);
    pcm = scaled.data();
  }
  if (transcribe_status st = m.frontend->compute(pcm, static_cast<size_t>(n_samples), s->features, n_mels, n_frames,
                                                 s->n_threads);
      st != TRANSCRIBE_STATUS_OK) {
    log_printf(kErr, "sortformer run: input too short: %d samples, one frame needs at least %lld", n_samples,
               static_cast<long long>(m.frontend->min_samples()));
    return st;
  }
  // Needs both dumping and the environment variable. It must follow the frontend, whose features
  // it reads, and its failure ends the run.
  if (debug::dump_enabled() && std::getenv("TRANSCRIBE_SORTFORMER_OFFLINE_DUMP") != nullptr) {
    if (transcribe_status st = offline_dump_forward(*s, m, n_frames); st != TRANSCRIBE_STATUS_OK) return st;
  }
  const HParams& hp = m.core.hparams;
  StreamConfig cfg;
  resolve_stream_config(cfg, hp, preset);
  if (transcribe_status st = ensure_scheduler(*s, m); st != TRANSCRIBE_STATUS_OK) return st;
  // Only the streaming loop is timed, so encode_us leaves out the frontend, the optional offline
  // dump and the making of the scheduler.
  const auto t0 = std::chrono::steady_clock::now();
  if (transcribe_status st = stream_diarize(s->state, hp, m.core.encoder, m.core.encoder_weights, m.core.diar,
                                            m.backend_name.c_str(), s->sched, s->n_threads, cfg, s->features.data(),
                                            n_mels, n_frames, *s);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  s->encode_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - t0).count();
  const int32_t sub = hp.enc_subsampling_factor, S = hp.max_speakers;
  // Rounds up so that a partly filled last group of frames still counts: 1001 frames at a factor
  // of 8 give (1001 + 7) / 8 = 126 rows. The minimum keeps the reads below within the rows the
  // loop really produced.
  const int32_t n_out = std::min((n_frames + sub - 1) / sub, s->state.out_rows);
  if (debug::dump_enabled()) {
    const int64_t shape[2] = {n_out, S};
    debug::dump_host_f32("diar.probs", s->state.out_probs.data(), static_cast<int64_t>(n_out) * S, shape, 2, "diarize");
  }
  // A hop of 160 samples at 16000 Hz gives 10 ms. The factor sub is not included here.
  const double frame_ms = static_cast<double>(hp.frame_hop) * 1000.0 / hp.sample_rate;
  emit_speaker_segments(s, s->state.out_probs.data(), n_out, S, frame_ms, 0.5f);
  s->timestamp_kind = 0;
  // Set last, so that only a run that got through every step reports a result.
  s->has_result = true;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::sortformer

extern "C" {

// The header fields are written after the memset, which would otherwise clear them. The zeroed
// preset is the one run uses when no extension is passed.
TRANSCRIBE_API void transcribe_sortformer_stream_ext_init(transcribe_sortformer_stream_ext* ext) {
  if (ext == nullptr) return;
  std::memset(ext, 0, sizeof(*ext));
  ext->struct_size = sizeof(*ext);
  ext->kind = TRANSCRIBE_EXT_SFST;
}

}  // extern "C"
