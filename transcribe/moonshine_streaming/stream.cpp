// The live stream: audio arrives in pieces; every encoder frame is finished
// once its look-ahead has arrived, adapted and projected into cross keys and
// values once; at a cadence the whole transcript is decoded again and the
// prefix the last hypotheses agree on is committed.
#include <algorithm>
#include <cstring>

#include "blocks/dump.hpp"
#include "core/log.hpp"
#include "ggml-backend.h"
#include "moonshine_streaming/graphs.hpp"
#include "moonshine_streaming/model.hpp"

namespace transcribe::moonshine_streaming {
namespace {

constexpr int64_t kSampleRate = 16000;
constexpr int32_t kDefaultIntervalMs = 240;

transcribe_status oom(const char* text) {
  log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", text);
  return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

// One check for the entry points: null means no session, no model, or a model without backends.
// The cast relies on the session belonging to this model family.
const MoonshineStreamingModel* model_of(const transcribe_session* s) {
  if (s == nullptr || s->model == nullptr) return nullptr;
  const auto* m = static_cast<const MoonshineStreamingModel*>(s->model);
  return m->selection.backends.empty() ? nullptr : m;
}

// The stream extension, when there is one; its checks as statuses.
transcribe_status read_ext(const transcribe_stream_params* stream, const transcribe_moonshine_streaming_stream_ext*& ext) {
  // Cleared first, so a caller sees null if the header check fails.
  ext = nullptr;
  const transcribe_ext_header* h = stream != nullptr ? stream->ext : nullptr;
  // The check gets the expected kind and size and runs before the cast, which would otherwise
  // reinterpret a header of some other type. A missing extension can pass, which leaves ext null.
  if (transcribe_status st = transcribe_ext_check(h, TRANSCRIBE_EXT_MSST, sizeof(transcribe_moonshine_streaming_stream_ext));
      st != TRANSCRIBE_STATUS_OK)
    return st;
  ext = reinterpret_cast<const transcribe_moonshine_streaming_stream_ext*>(h);
  // -1 asks for the default interval and 0 is a real value, so only numbers below -1 are refused.
  if (ext != nullptr && ext->decode_interval_ms < -1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  return TRANSCRIBE_STATUS_OK;
}

// Rounds down: 16000 samples give 1000000 microseconds, and a single sample gives 62.
int64_t us_of_samples(int64_t n) { return n * 1000000 / kSampleRate; }

// Reports the session's current state; a caller that passes no update gets none. The pending time
// is computed in microseconds and then rounded down on its own: 1500900 heard and 1200500
// committed give 1500, 1200 and 300 ms.
void write_update(transcribe_session& s, transcribe_stream_update* u, bool changed, int64_t committed_us) {
  if (u == nullptr) return;
  u->changed = changed;
  s.update_changed_set = true;
  u->revision = s.revision;
  u->audio_ms = s.audio_us / 1000;
  u->committed_ms = committed_us / 1000;
  u->pending_ms = (s.audio_us - committed_us) / 1000;
}

// Projects n adapted rows into keys and values for each decoder layer and appends them to the host
// vectors. Calls must follow frame order without gaps, because a frame's place in a vector is its
// only index.
transcribe_status cross_kv_proj(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* X,
                                int32_t n) {
  const HParams& hp = m.hparams;
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  if (n < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto L = static_cast<size_t>(hp.dec_n_layers);
  if (s.cross_k_host.size() != L || s.cross_v_host.size() != L) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
               "moonshine_streaming cross_kv_proj: per-layer buffer size mismatch (got K=%zu V=%zu, expected %d)",
               s.cross_k_host.size(), s.cross_v_host.size(), hp.dec_n_layers);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  const int64_t start = ggml_time_us();
  if (transcribe_status st = ensure_sched(s, m); st != TRANSCRIBE_STATUS_OK) return st;
  if (!encdec::reset_graph_ctx(s.graph, 8u << 20))
    return oom("moonshine_streaming cross_kv_proj: compute context allocation failed — out of memory.");
  CrossKvProjGraph g = build_cross_kv_proj(s.graph, m.weights, hp, n);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph))
    return oom("moonshine_streaming cross_kv_proj: graph allocation failed — out of memory.");
  const size_t count = static_cast<size_t>(n) * hp.dec_d_model;
  ggml_backend_tensor_set(g.input, X, 0, count * sizeof(float));
  if (backend::sched_compute(s.sched, g.graph, s.n_threads, s.thread_choice) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv_proj: compute failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // The vectors grow only after the compute has succeeded, so a failed projection leaves them
  // matching frames_done.
  for (size_t l = 0; l < L; ++l) {
    for (auto [t, host] : {std::pair{g.k[l], &s.cross_k_host[l]}, std::pair{g.v[l], &s.cross_v_host[l]}}) {
      // The new rows go behind the old ones. With 40 frames of width 320 held and 16 arriving, the
      // read starts at float 12800 and the vector ends at 17920.
      const size_t at = host->size();
      host->resize(at + count);
      ggml_backend_tensor_get(t, host->data() + at, 0, count * sizeof(float));
    }
  }
  s.decode_us += ggml_time_us() - start;
  return TRANSCRIBE_STATUS_OK;
}

// Encodes from the slice start (less the pre-roll) up to `avail` frames, and
// finishes frames done..end-1 of them.
transcribe_status flush(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int64_t slice_start,
                        int64_t avail, int64_t done, int64_t end) {
  // The order must be slice_start <= done < end <= avail. For example, slice_start 68, done 100,
  // end 110 and avail 116 encode frames 64 to 115 with a pre-roll of 4, and only 100 to 109 are
  // kept.
  if (!(end > done && slice_start >= 0 && done >= slice_start && end <= avail)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const int64_t spf = s.samples_per_frame;
  // The pre-roll shrinks at the start of the stream: slice_start 2 gives B = 0, while slice_start
  // 68 gives B = 64.
  const int64_t B = slice_start - std::min(slice_start, s.preroll_frames);
  const int64_t ws = B * spf;
  // ws counts samples from the start of the stream, but the buffer begins at pcm_start. A window
  // that starts earlier would need samples that are already erased.
  if (ws < s.pcm_start) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
               "moonshine_streaming flush: slice underruns trimmed PCM (slice_start_abs=%lld, pcm_start=%lld)",
               static_cast<long long>(ws), static_cast<long long>(s.pcm_start));
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  const int64_t n = avail * spf - ws;
  if (avail * spf - s.pcm_start > static_cast<int64_t>(s.pcm_buffer.size()) || n <= 0 || n % m.hparams.frame_len != 0)
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  std::vector<float> enc;
  int32_t T = 0;
  // Subtracting pcm_start turns the absolute sample number into an index into the buffer.
  if (transcribe_status st = encode_window(s, m, s.pcm_buffer.data() + (ws - s.pcm_start), n, false, enc, T);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // The rows are picked below by frame number less B, so a different row count would mean the
  // wrong frames were taken.
  if (T != avail - B) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming flush: slice T_enc mismatch (got %d, expected %lld)", T,
               static_cast<long long>(avail - B));
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  const auto rows = static_cast<int32_t>(end - done);
  const size_t De = static_cast<size_t>(m.hparams.enc_d_model);
  std::vector<float> adapted;
  // The first done - B rows are context and are skipped; in the example above that is 36 rows.
  // Rows after end are dropped as well, and a later call encodes those frames again with more
  // look-ahead. done also serves as the absolute position of the first kept row.
  if (transcribe_status st =
          run_adapter(s, m, enc.data() + static_cast<size_t>(done - B) * De, rows, done, false, adapted);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (adapted.size() != static_cast<size_t>(rows) * m.hparams.dec_d_model) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (transcribe_status st = cross_kv_proj(s, m, adapted.data(), rows); st != TRANSCRIBE_STATUS_OK) return st;
  // Moves last, so after a failure the same frames are still due and the host vectors still hold
  // exactly frames_done rows.
  s.frames_done = static_cast<int32_t>(end);
  return TRANSCRIBE_STATUS_OK;
}

// Puts the cross keys and values of every finished frame in the cache and decodes the whole transcript.
transcribe_status cross_kv_commit(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, bool dump) {
  const HParams& hp = m.hparams;
  const int32_t T = s.frames_done;
  if (T < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // decode appends tokens, so the previous hypothesis has to go first. The committed counts and
  // the revision belong to the whole stream and are not touched.
  s.tokens.clear();
  s.words.clear();
  s.segments.clear();
  s.full_text.clear();
  s.raw_text.clear();
  s.timestamp_kind = 0;
  s.has_result = false;
  if (transcribe_status st = ensure_kv_cache(s, m, T); st != TRANSCRIBE_STATUS_OK) return st;
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  const auto L = static_cast<size_t>(hp.dec_n_layers);
  if (s.cross_k_host.size() != L || s.cross_v_host.size() != L) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // Each layer must hold one row of dec_d_model floats for each finished frame; the uploads below
  // read exactly this many.
  const size_t want = static_cast<size_t>(hp.dec_d_model) * T;
  for (size_t l = 0; l < L; ++l) {
    if (s.cross_k_host[l].size() != want || s.cross_v_host[l].size() != want) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
                 "moonshine_streaming cross_kv_commit: layer %d size mismatch (K=%zu V=%zu, expected %zu)",
                 static_cast<int>(l), s.cross_k_host[l].size(), s.cross_v_host[l].size(), want);
      return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    }
  }
  const int64_t start = ggml_time_us();
  if (transcribe_status st = ensure_sched(s, m); st != TRANSCRIBE_STATUS_OK) return st;
  if (!encdec::reset_graph_ctx(s.graph, 8u << 20))
    return oom("moonshine_streaming cross_kv_commit: compute context allocation failed — out of memory.");
  CrossKvCommitGraph g = build_cross_kv_commit(s.graph, hp, s.kv_cache, T);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph))
    return oom("moonshine_streaming cross_kv_commit: graph allocation failed — out of memory.");
  for (size_t l = 0; l < L; ++l) {
    ggml_backend_tensor_set(g.k_in[l], s.cross_k_host[l].data(), 0, want * sizeof(float));
    ggml_backend_tensor_set(g.v_in[l], s.cross_v_host[l].data(), 0, want * sizeof(float));
  }
  if (backend::sched_compute(s.sched, g.graph, s.n_threads, s.thread_choice) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming cross_kv_commit: compute failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // ensure_kv_cache cleared this flag or built a new cache above, and decode will not start until
  // it is set.
  s.kv_cache.cross_ready = true;
  s.decode_us += ggml_time_us() - start;
  if (transcribe_status st = decode(s, m, T, dump); st != TRANSCRIBE_STATUS_OK) return st;
  // Set only after a successful decode, so a failed one still counts as due.
  s.frames_decoded = T;
  return TRANSCRIBE_STATUS_OK;
}

// Drops the audio, the projected keys and values, the frame counts and the hypotheses. The vectors
// must number one per decoder layer, since cross_kv_proj and cross_kv_commit refuse any other
// count.
void clear_stream(MoonshineStreamingSession& s, size_t layers) {
  s.pcm_buffer.clear();
  s.pcm_start = 0;
  s.cross_k_host.resize(layers);
  s.cross_v_host.resize(layers);
  for (auto& v : s.cross_k_host) v.clear();
  for (auto& v : s.cross_v_host) v.clear();
  s.frames_done = s.frames_decoded = 0;
  s.hypotheses.clear();
}

}  // namespace

std::vector<int32_t> hypothesis_token_ids(const transcribe_session& s) {
  std::vector<int32_t> ids;
  ids.reserve(s.tokens.size());
  for (const TokenRecord& t : s.tokens) ids.push_back(t.id);
  return ids;
}

// Adds h to the recent hypotheses and returns how many leading tokens all of them share. A window
// of 0 stands for 3, and a window of 1 accepts h whole without keeping it. For 5 7 9, then 5 7 8
// 2, then 5 7 9 4 the result is 2.
size_t agreed_prefix_length(MoonshineStreamingSession& s, const std::vector<int32_t>& h) {
  const size_t N = s.agreement_window == 0 ? 3 : s.agreement_window;
  if (N == 1) return h.size();
  s.hypotheses.push_back(h);
  while (s.hypotheses.size() > N) s.hypotheses.pop_front();
  // Too few hypotheses to agree yet, so nothing new can be committed.
  if (s.hypotheses.size() < N) return 0;
  const std::vector<int32_t>& oldest = s.hypotheses.front();
  size_t r = oldest.size();
  // Comparing each with the oldest is enough: sequences that share their first r tokens with it
  // also share them with one another.
  for (const auto& e : s.hypotheses) {
    const size_t n = std::min(e.size(), oldest.size());
    size_t p = 0;
    while (p < n && e[p] == oldest[p]) ++p;
    r = std::min(r, p);
  }
  return r;
}

// Checks the model and the extension only; the session is left as it was.
transcribe_status stream_prepare(transcribe_session* session, const transcribe_run_params*,
                                 const transcribe_stream_params* stream) {
  if (model_of(session) == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const transcribe_moonshine_streaming_stream_ext* ext = nullptr;
  return read_ext(stream, ext);
}

transcribe_status stream_begin(transcribe_session* session, const transcribe_run_params*,
                               const transcribe_stream_params* stream) {
  const MoonshineStreamingModel* m = model_of(session);
  if (m == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const transcribe_moonshine_streaming_stream_ext* ext = nullptr;
  if (transcribe_status st = read_ext(stream, ext); st != TRANSCRIBE_STATUS_OK) return st;
  // No extension or -1 gives the default. An interval of 0 is kept and becomes one frame below.
  const int64_t interval = ext != nullptr && ext->decode_interval_ms >= 0 ? ext->decode_interval_ms : kDefaultIntervalMs;
  auto& s = static_cast<MoonshineStreamingSession&>(*session);
  const HParams& hp = m->hparams;
  debug::init_dump_dir();
  clear_stream(s, static_cast<size_t>(hp.dec_n_layers));
  s.left_context_frames = s.right_context_frames = 0;
  // A window of w adds w - 1 frames of reach, and the reach of stacked layers adds up. Two layers
  // with windows 16 and 4 give 30 frames to the left and 6 to the right.
  for (size_t l = 0; l + 1 < hp.sliding_windows.size(); l += 2) {
    s.left_context_frames += std::max<int64_t>(hp.sliding_windows[l], 1) - 1;
    s.right_context_frames += std::max<int64_t>(hp.sliding_windows[l + 1], 1) - 1;
  }
  s.preroll_frames = 4;
  s.samples_per_frame = 4 * int64_t{hp.frame_len};
  const int64_t per = s.samples_per_frame * 1000;
  // Rounds up to whole frames, at least one. With frame_len 80 a frame is 20 ms, so 240 ms gives
  // 12 frames and 250 ms gives 13.
  s.decode_interval_frames = std::max<int64_t>(1, (interval * kSampleRate + per - 1) / per);
  s.kv_cache.n_past = 0;
  // Keeps decode from running on cross values left by an earlier run in the same session.
  s.kv_cache.cross_ready = false;
  s.mel_us = s.encode_us = s.decode_us = 0;
  return TRANSCRIBE_STATUS_OK;
}

// Stores the samples, finishes the frames whose look-ahead is complete, trims the audio, and
// decodes again when enough new frames have gathered. A call that finishes no frame still reports
// the new audio time.
transcribe_status stream_feed(transcribe_session* session, const float* pcm, int32_t n, transcribe_stream_update* u) {
  const MoonshineStreamingModel* m = model_of(session);
  if (m == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto& s = static_cast<MoonshineStreamingSession&>(*session);
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  s.pcm_buffer.insert(s.pcm_buffer.end(), pcm, pcm + n);
  s.audio_us += us_of_samples(n);
  const int64_t spf = s.samples_per_frame;
  // Counts whole frames since the start of the stream, including those already trimmed; the
  // remainder waits in the buffer.
  const int64_t avail = (s.pcm_start + static_cast<int64_t>(s.pcm_buffer.size())) / spf;
  // With 50 frames available and 6 of look-ahead, frames 0 to 43 can be finished. Early on this is
  // negative and nothing is encoded.
  const int64_t stable = avail - s.right_context_frames;
  bool changed = false;
  if (stable > s.frames_done) {
    const int64_t done = s.frames_done;
    if (transcribe_status st = flush(s, *m, std::max<int64_t>(0, done - s.left_context_frames), avail, done, stable);
        st != TRANSCRIBE_STATUS_OK)
      return st;
    s.committed_audio_us = us_of_samples(int64_t{s.frames_done} * spf);
    // The next flush starts at most left context plus pre-roll before frames_done, so older
    // samples will not be read again. With 100 frames done, 30 of left context and 4 of pre-roll,
    // the buffer then begins at frame 66.
    const int64_t keep = std::max<int64_t>(0, s.frames_done - (s.preroll_frames + s.left_context_frames)) * spf;
    if (keep > s.pcm_start && keep - s.pcm_start < static_cast<int64_t>(s.pcm_buffer.size())) {
      s.pcm_buffer.erase(s.pcm_buffer.begin(), s.pcm_buffer.begin() + (keep - s.pcm_start));
      s.pcm_start = keep;
    }
    if (s.frames_done > s.frames_decoded && s.frames_done - s.frames_decoded >= s.decode_interval_frames) {
      // Copied now because cross_kv_commit clears full_text.
      const std::string before = s.full_text;
      if (transcribe_status st = cross_kv_commit(s, *m, false); st != TRANSCRIBE_STATUS_OK) return st;
      const size_t k = agreed_prefix_length(s, hypothesis_token_ids(s));
      // The committed count never falls here: with 12 tokens committed, an agreement on only 9
      // leaves it at 12.
      if (k > static_cast<size_t>(s.n_committed_tokens)) s.n_committed_tokens = static_cast<int32_t>(k);
      changed = s.full_text != before;
      if (changed) s.revision += 1;
    }
  }
  write_update(s, u, changed, s.committed_audio_us);
  return TRANSCRIBE_STATUS_OK;
}

// Finishes the remaining frames without waiting for look-ahead, decodes if needed and commits the
// entire result. The revision rises on success even if the text is the same.
transcribe_status stream_finalize(transcribe_session* session, transcribe_stream_update* u) {
  const MoonshineStreamingModel* m = model_of(session);
  if (m == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto& s = static_cast<MoonshineStreamingSession&>(*session);
  // Error paths after this point still fill in the update, so the caller sees what had been
  // reached.
  auto failed = [&](transcribe_status st) {
    write_update(s, u, s.has_result, s.committed_audio_us);
    return st;
  };
  if (!s.pcm_buffer.empty() || s.pcm_start != 0) {
    const auto F = static_cast<size_t>(m->hparams.frame_len);
    // pcm_start is a multiple of samples_per_frame and so of frame_len, which is why padding the
    // buffer alone also aligns the absolute length.
    if (s.pcm_buffer.size() % F != 0) s.pcm_buffer.resize((s.pcm_buffer.size() / F + 1) * F, 0.0f);
    const int64_t avail = (s.pcm_start + static_cast<int64_t>(s.pcm_buffer.size())) / s.samples_per_frame;
    if (s.frames_done < avail) {
      const int64_t done = s.frames_done;
      // end equals avail: no more audio will come, so the last frames are finished with the
      // look-ahead they have.
      if (transcribe_status st = flush(s, *m, std::max<int64_t>(0, done - s.left_context_frames), avail, done, avail);
          st != TRANSCRIBE_STATUS_OK)
        return failed(st);
    }
    if (s.frames_done >= 1) {
      // If the last feed already decoded all finished frames and left a result, that result is
      // kept and not computed again.
      if (!(s.frames_done <= s.frames_decoded && s.has_result)) {
        if (transcribe_status st = cross_kv_commit(s, *m, true); st != TRANSCRIBE_STATUS_OK) return failed(st);
      }
      s.committed_audio_us = s.audio_us;
      // All tokens are committed without a vote, as no later hypothesis can change them.
      s.n_committed_tokens = static_cast<int32_t>(s.tokens.size());
      s.n_committed_words = static_cast<int32_t>(s.words.size());
      s.n_committed_segments = static_cast<int32_t>(s.segments.size());
      s.hypotheses.clear();
      s.revision += 1;
      write_update(s, u, s.has_result, s.audio_us);
      return TRANSCRIBE_STATUS_OK;
    }
  }
  // Nothing to decode.
  s.committed_audio_us = s.audio_us;
  s.revision += 1;
  write_update(s, u, false, s.audio_us);
  return TRANSCRIBE_STATUS_OK;
}

// The layer count is passed back unchanged, so the vectors are emptied but not removed. A new
// stream still has to go through stream_begin, which sets the context sizes and the interval.
void stream_reset(transcribe_session* session) {
  if (session == nullptr) return;
  auto& s = static_cast<MoonshineStreamingSession&>(*session);
  clear_stream(s, s.cross_k_host.size());
}

}  // namespace transcribe::moonshine_streaming

extern "C" {

// Call this before setting fields, since it overwrites the whole struct. The size and kind
// identify it for the header check, and -1 selects the default interval.
TRANSCRIBE_API void transcribe_moonshine_streaming_stream_ext_init(transcribe_moonshine_streaming_stream_ext* ext) {
  if (ext == nullptr) return;
  std::memset(ext, 0, sizeof(*ext));
  ext->struct_size = sizeof(*ext);
  ext->kind = TRANSCRIBE_EXT_MSST;
  ext->decode_interval_ms = -1;
}

}  // extern "C"
