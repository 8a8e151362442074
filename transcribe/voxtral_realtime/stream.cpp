// The stream slots: options, begin, feed, finalize and reset.
#include "blocks/dump.hpp"
#include "core/log.hpp"
#include "voxtral_realtime/stream.hpp"

namespace transcribe::voxtral_realtime {

namespace {

// Drives one live stream through a Session. A begin checks the options and sets up the caches,
// each feed appends samples and runs stream_process once enough new audio has piled up, and
// finalize forces a last pass whatever the amount. Samples, counters and caches live in the
// session's stream state, so begin has to come before feed or finalize. A reset empties that state
// but leaves the decoder cache allocated for the next begin.
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

const Model* ready_model(const Session* s) {
  if (s == nullptr || s->model == nullptr) return nullptr;
  const auto* m = static_cast<const Model*>(s->model);
  return m->backend_selection.backends.empty() ? nullptr : m;
}

bool aborted(Session& s) {
  if (s.abort_callback == nullptr || !s.abort_callback(s.abort_user_data)) return false;
  s.was_aborted = true;
  return true;
}

// At least 1, so the divisions by the rate cannot divide by zero.
int64_t rate(const Model& m) { return std::max(1, m.hparams.sample_rate); }

// All audio fed since the stream began.
int64_t received_us(const Session& s, const Model& m) {
  // Passes move samples from pcm to the discarded count, so only the sum stays true to the input:
  // 8000 discarded plus 8000 held at 16000 Hz is 1000000 us.
  return static_cast<int64_t>(s.stream.discarded + s.stream.pcm.size()) * 1000000 / rate(m);
}

// Resets positions and tokens only; the delay, interval, timers and convolution caches are left to
// the caller. A final_tokens of -1 means the final row count is not known yet.
void clear_stream(StreamState& st) {
  st.pcm.clear();
  st.size_after_pass = 0;
  st.enc_write = st.enc_base = st.enc_pos = 0;
  st.mel_consumed = 0;
  st.discarded = 0;
  st.first_row = st.rows_produced = 0;
  st.dec_pos = st.last_token = 0;
  st.prefilled = st.eos_seen = false;
  st.generated.clear();
  st.final_tokens = -1;
}

}  // namespace

transcribe_status resolve_stream_options(const transcribe_stream_params* params, const Model& m, int32_t* delay,
                                         int32_t* interval_ms) {
  const transcribe_ext_header* ext = params != nullptr ? params->ext : nullptr;
  if (transcribe_status st = transcribe_ext_check(ext, TRANSCRIBE_EXT_VRST, 24); st != TRANSCRIBE_STATUS_OK) return st;
  int32_t d = m.hparams.default_delay, every = 1000;
  if (ext != nullptr) {
    const auto* e = reinterpret_cast<const transcribe_voxtral_realtime_stream_ext*>(ext);
    const auto n = static_cast<int32_t>(e->num_delay_tokens);
    // The unsigned field 0xFFFFFFFF casts to -1 and keeps the model's default. Otherwise 1 to 15
    // and 30 pass, while 0 and 16 to 29 are refused.
    if (n != -1 && n != 30 && (n < 1 || n > 15)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (e->process_interval_ms < -1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (n >= 0) d = n;
    if (e->process_interval_ms != -1) every = e->process_interval_ms;
  }
  // Outputs are written only once every check has passed, and null outputs let stream_prepare use
  // this purely as a check.
  if (delay != nullptr) *delay = d;
  if (interval_ms != nullptr) *interval_ms = every;
  return TRANSCRIBE_STATUS_OK;
}

bool accepts_ext_kind(const transcribe_model*, int32_t where, uint32_t kind) {
  return where == 1 && kind == TRANSCRIBE_EXT_VRST;
}

transcribe_status stream_prepare(transcribe_session* base, const transcribe_run_params*,
                                 const transcribe_stream_params* stream) {
  const Model* m = ready_model(static_cast<Session*>(base));
  if (m == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  return resolve_stream_options(stream, *m, nullptr, nullptr);
}

transcribe_status stream_begin(transcribe_session* base, const transcribe_run_params*,
                               const transcribe_stream_params* stream) {
  auto* s = static_cast<Session*>(base);
  const Model* mp = ready_model(s);
  if (mp == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const Model& m = *mp;
  const HParams& hp = m.hparams;
  int32_t delay = 0, interval = 0;
  if (transcribe_status st = resolve_stream_options(stream, m, &delay, &interval); st != TRANSCRIBE_STATUS_OK)
    return st;
  StreamState& st = s->stream;
  clear_stream(st);
  st.delay = delay;
  st.interval_ms = interval;
  st.mel_us = st.conv_us = st.enc_us = st.enc_compute_us = st.dec_us = 0;
  st.truncation_warned = false;
  s->audio_embeds.clear();
  // The stem's left context, two mel frames and one conv0 frame, starts as zeros so that the first
  // chunk has something to convolve against.
  st.conv0_cache.assign(static_cast<size_t>(2 * hp.enc_num_mel_bins), 0.0f);
  st.conv1_cache.assign(static_cast<size_t>(hp.enc_d_model), 0.0f);
  causal_lm::kv_free(s->kv_enc);
  if (!causal_lm::kv_init(s->kv_enc, m.backend_selection.primary, encoder_cache_slots(hp), hp.enc_n_heads,
                          hp.enc_head_dim, hp.enc_n_layers, 0)) {
    log_printf(kErr, "voxtral_realtime stream_begin: encoder KV cache allocation failed — out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  // The decoder cache is kept between streams when it has at least dec_window slots; the ring in
  // the decoder steps relies on that minimum.
  if (s->kv.n_ctx < hp.dec_window) {
    causal_lm::kv_free(s->kv);
    if (!causal_lm::kv_init(s->kv, m.backend_selection.primary, hp.dec_window, hp.dec_n_kv_heads, hp.dec_head_dim,
                            hp.dec_n_layers, s->kv_type == 1 ? 0 : 1)) {
      log_printf(kErr, "voxtral_realtime stream_begin: decoder KV cache allocation failed — out of memory.");
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
  }
  ggml_backend_buffer_clear(s->kv.buffer.get(), 0);
  s->kv.n_filled = s->kv.n_past = 0;
  // The scales depend on the delay, which may differ from the previous stream's.
  if (transcribe_status r = compute_ada_scales(*s, m, delay); r != TRANSCRIBE_STATUS_OK) return r;
  debug::init_dump_dir();
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status stream_feed(transcribe_session* base, const float* pcm, int32_t n_samples,
                              transcribe_stream_update* update) {
  auto* s = static_cast<Session*>(base);
  const Model* mp = ready_model(s);
  if (mp == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const Model& m = *mp;
  if (aborted(*s)) return TRANSCRIBE_STATUS_ABORTED;
  StreamState& st = s->stream;
  // An empty or null feed adds nothing but still goes through the interval test and fills the
  // update.
  if (n_samples > 0 && pcm != nullptr) st.pcm.insert(st.pcm.end(), pcm, pcm + n_samples);
  s->audio_us = received_us(*s, m);
  const int64_t every = int64_t{st.interval_ms} * rate(m) / 1000;
  bool changed = false;
  // Counts the growth since the last pass, not the buffer size, because a pass leaves some samples
  // behind. At 16000 Hz and 1000 ms, 3000 samples left over put the next pass at 19000. The signed
  // casts keep a shrunken buffer from wrapping around, and an interval of 0 runs a pass on every
  // feed.
  if (static_cast<int64_t>(st.pcm.size()) - static_cast<int64_t>(st.size_after_pass) >= every) {
    if (transcribe_status r = stream_process(*s, m, false, &changed); r != TRANSCRIBE_STATUS_OK) return r;
    st.size_after_pass = st.pcm.size();
  }
  if (update != nullptr) {
    update->changed = changed;
    s->update_changed_set = true;
    update->audio_ms = s->audio_us / 1000;
    // Audio is reported as committed only by stream_finalize.
    update->committed_ms = 0;
    update->pending_ms = 0;
  }
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status stream_finalize(transcribe_session* base, transcribe_stream_update* update) {
  auto* s = static_cast<Session*>(base);
  const Model* mp = ready_model(s);
  if (mp == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (aborted(*s)) return TRANSCRIBE_STATUS_ABORTED;
  if (transcribe_status r = stream_process(*s, *mp, true, nullptr); r != TRANSCRIBE_STATUS_OK) return r;
  s->audio_us = received_us(*s, *mp);
  if (update != nullptr) {
    update->changed = true;
    s->update_changed_set = true;
    update->audio_ms = s->audio_us / 1000;
    update->committed_ms = update->audio_ms;
    update->pending_ms = 0;
  }
  return TRANSCRIBE_STATUS_OK;
}

void stream_reset(transcribe_session* base) {
  auto* s = static_cast<Session*>(base);
  if (s == nullptr) return;
  clear_stream(s->stream);
  // clear_stream does not touch the delay, so it is marked unset here.
  s->stream.delay = -1;
  s->audio_embeds.clear();
  s->stream.conv0_cache.clear();
  s->stream.conv1_cache.clear();
  causal_lm::kv_free(s->kv_enc);
}

void set_stream_result(Session& s, const std::string& text, int64_t end_ms) {
  s.full_text = text;
  s.timestamp_kind = 0;
  s.has_result = true;
  // The whole transcript is one segment that replaces the previous pass's, so segments do not pile
  // up.
  s.segments.clear();
  SegmentRecord seg;
  seg.text = text;
  seg.t1_ms = end_ms;
  s.segments.push_back(std::move(seg));
}

}  // namespace transcribe::voxtral_realtime
