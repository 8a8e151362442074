// What each stream step leaves in the session: tokens and texts from the
// whole decoded list, the counters and the caller's update.
#include <cmath>

#include "parakeet/model.hpp"
#include "parakeet/results.hpp"
#include "parakeet/stream.hpp"

namespace transcribe::parakeet {

namespace {

// Accepts null, so a failed cast can be passed straight in. The static cast relies on a Parakeet
// session holding a Parakeet model.
bool usable(const ParakeetSession* s) {
  if (s == nullptr || s->model == nullptr) return false;
  const auto& m = static_cast<const ParakeetModel&>(*s->model);
  return !m.selection.backends.empty() && m.frontend.has_value();
}

// The update is optional. Each value is cut to whole milliseconds separately, so they need not add
// up: 2500 us fed and 1600 us committed give 2, 1 and 0 pending.
void fill(transcribe_stream_update* u, bool changed, uint32_t revision, int64_t fed_us, int64_t committed_us) {
  if (u == nullptr) return;
  u->changed = changed;
  u->revision = revision;
  u->audio_ms = fed_us / 1000;
  u->committed_ms = committed_us / 1000;
  u->pending_ms = (fed_us - committed_us) / 1000;
}

}  // namespace

// Rebuilds everything from the full decoded list instead of appending, so the text is decoded as
// one sequence. Words and segments stay empty, as only token times are produced.
void build_stream_result(ParakeetSession& s, const ParakeetModel& m) {
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.full_text.clear();
  if (s.decoded.empty()) {
    s.timestamp_kind = 0;
    s.has_result = false;
    return;
  }
  const ParakeetHParams& hp = m.hparams;
  const Tokenizer& tok = m.tokenizer_;
  // Milliseconds per encoder frame, kept as a double so that rounding does not add up over a long
  // stream. At 80 ms, a token at frame 12 lasting 2 frames spans 960 to 1120.
  const double f = static_cast<double>(hp.subsampling_factor) * 1000.0 * hp.hop_length / hp.sample_rate;
  const bool keep = s.stream_run_params.keep_special_tokens;
  std::vector<int32_t> kept, all;
  for (const DecodedToken& d : s.decoded) {
    all.push_back(d.id);
    // Hidden tokens are left out of the token list and full_text, but their ids are already in
    // all, so raw_text includes them.
    if (!keep && is_hidden_token(tok, d.id)) continue;
    TokenRecord r;
    r.id = d.id;
    r.text = tok.decode(&d.id, 1);
    r.p = d.confidence;
    r.t0_ms = static_cast<int64_t>(std::round(d.frame * f));
    r.t1_ms = static_cast<int64_t>(std::round((static_cast<double>(d.frame) + d.duration) * f));
    s.tokens.push_back(std::move(r));
    kept.push_back(d.id);
  }
  s.full_text = tok.decode(kept.data(), static_cast<int32_t>(kept.size()));
  collapse_spaces(s.full_text);
  s.raw_text = tok.decode(all.data(), static_cast<int32_t>(all.size()));
  s.has_result = true;
  s.timestamp_kind = TRANSCRIBE_TIMESTAMPS_TOKEN;
}

transcribe_status stream_feed(transcribe_session* session, const float* pcm, int32_t n, transcribe_stream_update* u) {
  auto* s = dynamic_cast<ParakeetSession*>(session);
  if (s == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // Checked before the samples are stored, so an aborted call adds no audio.
  if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
    s->was_aborted = true;
    return TRANSCRIBE_STATUS_ABORTED;
  }
  s->stream_pcm.insert(s->stream_pcm.end(), pcm, pcm + n);
  s->audio_us += static_cast<int64_t>(n) * 1000000 / 16000;
  if (!usable(s)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto& m = static_cast<const ParakeetModel&>(*s->model);
  const size_t before = s->decoded.size();
  const transcribe_status st = s->stream_buffered ? buffered_feed(*s, m) : cache_aware_feed(*s, m);
  // On failure the caller's update is left unwritten.
  if (st != TRANSCRIBE_STATUS_OK) return st;
  const bool grew = s->decoded.size() > before;
  // The revision moves only when this call decoded new tokens; otherwise the earlier result
  // stands.
  if (grew) {
    build_stream_result(*s, m);
    s->n_committed_tokens = static_cast<int32_t>(s->tokens.size());
    s->n_committed_segments = s->n_committed_words = 0;
    ++s->revision;
    // For a buffered stream the committed time follows the window's end, converted from samples:
    // 16000 samples at 16000 Hz are 1000000 us.
    if (s->stream_buffered) {
      const int64_t rate = m.hparams.sample_rate < 2 ? 1 : m.hparams.sample_rate;
      s->committed_audio_us = s->win_end * 1000000 / rate;
    }
  }
  fill(u, grew, s->revision, s->audio_us, s->committed_audio_us);
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* u) {
  auto* s = dynamic_cast<ParakeetSession*>(session);
  if (!usable(s)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto& m = static_cast<const ParakeetModel&>(*s->model);
  const size_t before = s->decoded.size();
  const transcribe_status st = s->stream_buffered ? buffered_finalize(*s, m) : cache_aware_finalize(*s, m);
  if (st != TRANSCRIBE_STATUS_OK) return st;
  // A stream that never produced a token also comes through here, which leaves it with an empty
  // result.
  if (s->decoded.size() > before || !s->has_result) build_stream_result(*s, m);
  s->committed_audio_us = s->audio_us;
  s->n_committed_tokens = static_cast<int32_t>(s->tokens.size());
  s->n_committed_words = static_cast<int32_t>(s->words.size());
  s->n_committed_segments = static_cast<int32_t>(s->segments.size());
  ++s->revision;
  // Fed and committed time are equal now, so nothing is pending. Here changed tells whether there
  // is a result at all, not whether this call added tokens.
  fill(u, s->has_result, s->revision, s->audio_us, s->audio_us);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::parakeet
