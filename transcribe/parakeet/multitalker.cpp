// Multi-talker decoding: the embedded diariser finds who talks when, each
// active speaker is decoded on its own stretches, and the transcripts merge.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "blocks/dump.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "parakeet/model.hpp"
#include "parakeet/results.hpp"
#include "parakeet/run.hpp"
#include "parakeet/stream.hpp"

namespace transcribe::parakeet {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// The environment is looked at once per process, so later changes have no effect. The variable's
// presence counts, whatever its value.
bool multitalker_ref_bg_compat() {
  static std::once_flag once;
  static bool on = false;
  std::call_once(once, [] { on = std::getenv("TRANSCRIBE_MULTITALKER_REF_BG_COMPAT") != nullptr; });
  return on;
}

// One speaker's transcript. The word, token and segment indices in its records refer to these
// lists until merge shifts them to the session's.
struct SpeakerResult {
  int32_t speaker = 0;
  std::vector<TokenRecord> tokens;
  std::vector<WordRecord> words;
  std::vector<SegmentRecord> segments;
  std::string text, raw_text;
};

// One speaker's cache-aware stream: what it swaps into the session per chunk.
struct SpeakerStreamState {
  ContextPtr cache_ctx;
  BufferPtr cache_buffer;
  std::vector<ggml_tensor*> channel, time, k, v;
  bool caches_ready = false;
  int32_t attn_cache_len = 0;
  int32_t chunk_index = 0;
  LstmState lstm;
  int32_t last_token = -1;
  int64_t frame_offset = 0;
  std::vector<DecodedToken> tokens;
  // Maps the frames this speaker has decoded to frames of the whole recording. Chunks in which the
  // speaker is silent are skipped, so the decoder's own count runs short of real time.
  std::vector<int32_t> frames;
  std::vector<float> target, background;
  bool initialised = false;

  // Moves this speaker's stream into the session and the session's out (called twice to restore).
  void exchange(ParakeetSession& s) {
    // Swaps alone make the exchange its own inverse. Per-stream session state that a chunk changes
    // has to be in this list, or one speaker's stream would leak into the next.
    std::swap(cache_ctx, s.cache_ctx), std::swap(cache_buffer, s.cache_buffer);
    channel.swap(s.cache_last_channel), time.swap(s.cache_last_time), k.swap(s.cache_last_k), v.swap(s.cache_last_v);
    std::swap(caches_ready, s.caches_ready), std::swap(attn_cache_len, s.attn_cache_len);
    std::swap(chunk_index, s.chunk_index);
    std::swap(lstm, s.stream_lstm), std::swap(last_token, s.stream_last_token);
    std::swap(frame_offset, s.stream_frame_offset);
    tokens.swap(s.decoded);
  }
};

// Searches frames from up to but not including to in a table with one row per frame and S columns.
// An empty range gives false, exactly 0.5 does not count as speech, and the caller has to keep the
// range inside the table.
bool active_in(const std::vector<float>& p, int32_t S, int32_t s, int64_t from, int64_t to) {
  for (int64_t t = from; t < to; ++t)
    if (p[static_cast<size_t>(t) * S + s] > 0.5f) return true;
  return false;
}

std::vector<float> column(const std::vector<float>& p, int32_t T, int32_t S, int32_t s) {
  std::vector<float> c(static_cast<size_t>(T));
  for (int32_t t = 0; t < T; ++t) c[t] = p[static_cast<size_t>(t) * S + s];
  return c;
}

// Marks the frames where some other active speaker talks. With probabilities 0.9 and 0.7 for
// speakers 0 and 1 in one frame, speaker 0 gets 1 there; with 0.9 and 0.4 it gets 0.
std::vector<float> background_of(const std::vector<float>& p, int32_t T, int32_t S, int32_t s,
                                 const std::vector<int32_t>& active) {
  std::vector<float> b(static_cast<size_t>(T), 0.0f);
  for (int32_t t = 0; t < T; ++t)
    for (int32_t r : active)
      if (r != s && p[static_cast<size_t>(t) * S + r] > 0.5f) b[t] = 1.0f;
  return b;
}

// Moves the results out and leaves the session's lists unspecified, so reset_results has to run
// before they are used again.
SpeakerResult take_result(ParakeetSession& s, int32_t speaker) {
  SpeakerResult r;
  r.speaker = speaker;
  r.tokens = std::move(s.tokens);
  r.words = std::move(s.words);
  r.segments = std::move(s.segments);
  r.text = std::move(s.full_text);
  r.raw_text = std::move(s.raw_text);
  return r;
}

struct Times {
  int64_t mel = 0, encode = 0, decode = 0;
};

// Decodes the full recording once per active speaker. With kernels, silent chunks are dropped from
// the encoder frames, which shortens the time axis, and the resulting times are stretched back
// afterwards.
transcribe_status run_offline_speakers(ParakeetSession& s, const ParakeetModel& m, const float* pcm, int32_t n,
                                       const transcribe_run_params& params, const std::vector<float>& probs, int32_t T,
                                       int32_t S, const std::vector<int32_t>& active, bool kernels, int32_t fms,
                                       std::vector<SpeakerResult>& out, Times& times) {
  const int32_t C = m.hparams.att_context_right + 1;
  for (int32_t spk : active) {
    MultitalkerContext mt;
    mt.use_kernels = kernels;
    mt.target = column(probs, T, S, spk);
    mt.background = background_of(probs, T, S, spk, active);
    if (kernels) {
      // Rounds up so that a partial chunk counts: 30 frames in chunks of 14 give 43 / 14 = 3.
      const int32_t chunks = (T + C - 1) / C;
      for (int32_t c = 0; c < chunks; ++c) {
        // A chunk is kept if the speaker talks in it or in the one before. For chunk 1 of 14
        // frames that is frames 0 to 27, so speech running over a boundary keeps its tail.
        if (!active_in(probs, S, spk, std::max((c - 1) * C, 0), std::min((c + 1) * C, T))) continue;
        const int32_t end = std::min((c + 1) * C, T);
        for (int32_t f = c * C; f < end; ++f) mt.keep_frames.push_back(static_cast<uint32_t>(f));
        // When the final chunk is kept the list also gets index T, one past the last probability
        // row; in the example above that is 30.
        if (c == chunks - 1) mt.keep_frames.push_back(static_cast<uint32_t>(end));
      }
      if (mt.keep_frames.empty()) continue;
    }
    transcribe_run_params p = params;
    // Full detail is requested here whatever the caller wants, because merge needs the tokens and
    // words; trim_granularity applies the caller's choice at the end.
    p.timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT;
    s.reset_results();
    debug::push_stage(("mt.spk" + std::to_string(spk)).c_str());
    const transcribe_status st = run_offline(s, m, pcm, n, p, &mt);
    debug::pop_stage();
    if (st != TRANSCRIBE_STATUS_OK) return st;
    times.mel += s.mel_us, times.encode += s.encode_us, times.decode += s.decode_us;
    SpeakerResult r = take_result(s, spk);
    const auto& keep = mt.keep_frames;
    // In masked mode no frames are dropped, the list is empty and the times are already right.
    if (!keep.empty() && fms > 0) {
      const int64_t K = static_cast<int64_t>(keep.size());
      // Turns a time on the shortened axis into a position in the kept frames and then into real
      // time. At 80 ms per frame with kept frames starting at 14, 160 ms is position 2, frame 16,
      // hence 1280 ms. Positions past the end are held at the last kept frame.
      auto start = [&](int64_t t0) { return static_cast<int64_t>(keep[std::min(std::max<int64_t>(t0, 0) / fms, K - 1)]) * fms; };
      auto end = [&](int64_t t1) {
        // An end time is exclusive, so one millisecond is taken off to find the last frame
        // covered. Under the same numbers 240 ms gives position 2, frame 16, and its end at 1360
        // ms.
        return (static_cast<int64_t>(keep[std::min((std::max<int64_t>(t1, 1) - 1) / fms, K - 1)]) + 1) * fms;
      };
      for (auto& t : r.tokens) t.t0_ms = start(t.t0_ms), t.t1_ms = end(t.t1_ms);
      for (auto& w : r.words) w.t0_ms = start(w.t0_ms), w.t1_ms = end(w.t1_ms);
      for (auto& g : r.segments) g.t0_ms = start(g.t0_ms), g.t1_ms = end(g.t1_ms);
    }
    out.push_back(std::move(r));
  }
  return TRANSCRIBE_STATUS_OK;
}

// Walks the recording in streaming chunks and lets the speakers active around a chunk decode it in
// turn, on a single session. Each has its own caches and decoder state, swapped in for the call
// and out again after it. Tokens become results only when all chunks are done.
transcribe_status run_chunked_speakers(ParakeetSession& s, const ParakeetModel& m, const float* pcm, int32_t n,
                                       const transcribe_run_params& params, const std::vector<float>& probs, int32_t T,
                                       int32_t S, const std::vector<int32_t>& active, bool kernels,
                                       std::vector<SpeakerResult>& out, Times& times) {
  const ParakeetHParams& hp = m.hparams;
  int64_t t0 = now_us();
  int32_t M = 0, N = 0;
  if (transcribe_status st = m.frontend->compute(pcm, static_cast<size_t>(n), s.mel, M, N, s.n_threads);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // A separate copy, so that chunks are cut from stable data whatever happens to the session's
  // buffer in between.
  const std::vector<float> mel = s.mel;
  times.mel += now_us() - t0;
  t0 = now_us();
  // Same order as active: entry i belongs to the speaker active[i].
  std::vector<SpeakerStreamState> states(active.size());
  for (size_t i = 0; i < active.size(); ++i) {
    states[i].target = column(probs, T, S, active[i]);
    states[i].background = background_of(probs, T, S, active[i], active);
  }
  const int32_t R = hp.att_context_right, sub = hp.subsampling_factor, C = R + 1;
  const int32_t sff = hp.streaming_sampling_frames_first, pec = hp.streaming_pre_encode_cache_size;
  const int32_t dep = hp.streaming_drop_extra_pre_encoded;
  // End of the first chunk in mel frames. With R = 13, subsampling 8 and 1 first frame it is 1 +
  // 104 = 105, and later chunks end 14 * 8 = 112 frames further on, at 217 and 329.
  const int64_t E0 = sff + static_cast<int64_t>(R) * sub;
  // An empty first chunk ends the schedule at once: the run would answer as if nobody spoke.
  if (E0 < 1) {
    log_printf(kErr,
               "parakeet multitalker: the first chunk holds no audio (att_context_right=%d, "
               "stt.parakeet.encoder.streaming.sampling_frames_first=%d)",
               R, sff);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  int64_t prev_end = 0;
  std::vector<float> chunk;
  for (int32_t c = 0;; ++c) {
    // Later chunks reach back by the pre-encode cache so the subsampling sees its left context.
    // With a cache of 9, the chunk after 105 starts at 96.
    const int64_t start = c == 0 ? 0 : prev_end - pec;
    const int64_t end = std::min<int64_t>(E0 + static_cast<int64_t>(c) * C * sub, N);
    // Ends the loop when a chunk would bring no new mel frames.
    if (end <= start || end <= prev_end) break;
    const int32_t left = c == 0 ? 0 : pec;
    const int32_t len = static_cast<int32_t>(end - start);
    // The same two-chunk window as in the offline path, cut to the T rows there are. Past the last
    // row it is empty and no speaker runs, yet the schedule still moves on.
    const int64_t w0 = std::max<int64_t>(static_cast<int64_t>(c - 1) * C, 0), w1 = std::min<int64_t>(static_cast<int64_t>(c + 1) * C, T);
    for (size_t i = 0; i < active.size() && w1 > w0; ++i) {
      const int32_t spk = active[i];
      // A silent speaker's stream stays where it was; the frames list later makes up for the gap.
      if (!active_in(probs, S, spk, w0, w1)) continue;
      SpeakerStreamState& st = states[i];
      chunk.assign(static_cast<size_t>(M) * len, 0.0f);
      for (int32_t b = 0; b < M; ++b)
        for (int32_t j = 0; j < len; ++j) {
          const int64_t col = start + j;
          // The mel data is stored band by band, N columns in the source and len in the chunk.
          // Columns before the recording's start are filled with zero, as happens when the cache
          // is longer than the first chunk.
          chunk[static_cast<size_t>(b) * len + j] = col >= 0 ? mel[static_cast<size_t>(b) * N + col] : 0.0f;
        }
      if (!kernels) {
        for (int32_t j = 0; j < len; ++j) {
          // Finds the encoder frame a mel column belongs to. With 9 cached columns, subsampling 8
          // and chunk 1 of 14 frames, column 25 gives 16 / 8 + 14 = 16. Cached columns get -1 and
          // so count as not spoken by this speaker.
          const int64_t d = j >= left ? (j - left) / sub + static_cast<int64_t>(c) * C : -1;
          const bool on = d >= 0 && d < T && st.target[static_cast<size_t>(d)] > 0.5f;
          for (int32_t b = 0; b < M; ++b) {
            float& x = chunk[static_cast<size_t>(b) * len + j];
            // Exact zeros, padding included, are tested first and get the fixed value whether or
            // not the speaker is on. Other cells are blanked only where the speaker is off.
            if (x == 0.0f) {
              x = -16.6355f;
            } else if (!on) {
              x = 0.0f;
            }
          }
        }
      }
      const float* spk_mask = nullptr;
      const float* bg_mask = nullptr;
      int32_t n_mask = 0;
      // Declared outside the branch because bg_mask may point into it until the chunk has been
      // processed.
      std::vector<float> bg_compat;
      const int64_t first = static_cast<int64_t>(c) * C;
      // Past the last probability row there is nothing to mask with, and the pointers stay null.
      if (kernels && first < T) {
        // The last chunk may have fewer rows: with T = 30 and C = 14, chunk 2 starts at 28 and
        // gets 2. The masks point into vectors that exchange leaves alone, so they remain valid
        // after the swap.
        n_mask = static_cast<int32_t>(std::min<int64_t>(C, T - first));
        spk_mask = st.target.data() + first;
        bg_mask = st.background.data() + first;
        if (multitalker_ref_bg_compat()) {
          int32_t mcount = 0;
          for (int32_t r : active) mcount += active_in(probs, S, r, w0, w1);
          bg_compat.assign(static_cast<size_t>(n_mask), 0.0f);
          // In this mode the background is taken from columns 0 to mcount - 1, where mcount is the
          // number of speakers active in the window, instead of from the ids listed in active.
          for (int32_t f = 0; f < n_mask; ++f)
            for (int32_t j = 0; j < mcount; ++j)
              if (j != spk && probs[static_cast<size_t>(first + f) * S + j] > 0.5f) bg_compat[f] = 1.0f;
          bg_mask = bg_compat.data();
        }
      }
      // From here until the second exchange the session holds this speaker's stream, so each way
      // out has to swap back first.
      st.exchange(s);
      // Caches are created on a speaker's first active chunk, after the swap, so that they end up
      // owned by that speaker's state. Someone who starts late begins with empty history.
      if (!st.initialised) {
        if (transcribe_status e = init_caches(s, m); e != TRANSCRIBE_STATUS_OK) {
          st.exchange(s);
          return e;
        }
        ggml_backend_buffer_clear(s.cache_buffer.get(), 0);
        s.attn_cache_len = 0;
        reset_decoder_state(s, m);
        // These two are not part of the exchange; they are the same for all speakers.
        s.stream_att_left = hp.att_context_left;
        s.stream_att_right = hp.att_context_right;
      }
      // The frame offset is compared before and after because the call does not return how many
      // encoder frames it emitted.
      const int64_t before = s.stream_frame_offset;
      const transcribe_status e = process_stream_chunk(s, m, chunk, len, c == 0 ? 0 : dep,
                                                       static_cast<int32_t>(end - prev_end), spk_mask, bg_mask, n_mask);
      const int64_t emitted = s.stream_frame_offset - before;
      // Swapped back before the status is checked, so an error also leaves the session with its
      // own fields.
      st.exchange(s);
      if (e != TRANSCRIBE_STATUS_OK) return e;
      // Chunk c starts at frame c * C, so frames emitted in chunk 2 of 14 are recorded as 28, 29
      // and so on.
      for (int64_t f = 0; f < emitted; ++f) st.frames.push_back(static_cast<int32_t>(first + f));
      st.initialised = true;
    }
    // Moves on even if nobody was decoded, as the schedule follows the recording and not the
    // speakers.
    prev_end = end;
    if (end >= N) break;
  }
  // The whole chunk loop counts as encode time; what is left for decode is the building of
  // results.
  times.encode += now_us() - t0;
  t0 = now_us();
  for (size_t i = 0; i < active.size(); ++i) {
    SpeakerStreamState& st = states[i];
    if (st.tokens.empty()) continue;
    const int32_t L = static_cast<int32_t>(st.frames.size());
    // Replaces the decoder's frame count by the real frame. If the speaker's first chunk was chunk
    // 2, a token at frame 1 moves to 29. The position is clamped to the list in case it falls
    // outside.
    for (DecodedToken& d : st.tokens) d.frame = L > 0 ? st.frames[std::min(std::max(d.frame, 0), L - 1)] : d.frame;
    transcribe_run_params p = params;
    p.timestamps = TRANSCRIBE_TIMESTAMPS_DEFAULT;
    s.reset_results();
    s.decoded = std::move(st.tokens);
    if (transcribe_status e = build_results(s, m, p); e != TRANSCRIBE_STATUS_OK) return e;
    out.push_back(take_result(s, active[i]));
  }
  // The session's own stream fields were swapped back; its decoded list is this run's scratch.
  s.decoded.clear();
  times.decode += now_us() - t0;
  return TRANSCRIBE_STATUS_OK;
}

// Joins the speakers' segments into one timeline and copies their tokens and words segment by
// segment, shifting the indices to the session's lists, which have to be empty at the start.
void merge(ParakeetSession& s, std::vector<SpeakerResult>& results) {
  std::vector<std::pair<size_t, size_t>> order;
  for (size_t r = 0; r < results.size(); ++r)
    for (size_t g = 0; g < results[r].segments.size(); ++g) order.emplace_back(r, g);
  // Being stable, the sort keeps segments with equal start times in speaker order.
  std::stable_sort(order.begin(), order.end(), [&](const auto& a, const auto& b) {
    return results[a.first].segments[a.second].t0_ms < results[b.first].segments[b.second].t0_ms;
  });
  for (const auto& [r, g] : order) {
    const SpeakerResult& res = results[r];
    SegmentRecord seg = res.segments[g];
    // The list sizes are taken before anything is appended; they are where this segment's records
    // will begin.
    const int32_t seg_index = static_cast<int32_t>(s.segments.size());
    const int32_t tok_base = static_cast<int32_t>(s.tokens.size());
    const int32_t word_base = static_cast<int32_t>(s.words.size());
    for (int32_t i = 0; i < seg.n_tokens; ++i) {
      TokenRecord t = res.tokens[static_cast<size_t>(seg.token_begin + i)];
      t.segment = seg_index;
      // Moves the index from the speaker's word list to the merged one: word 7 in a segment
      // starting at word 5 becomes 22 when the merged list already holds 20. A negative index
      // means no word and is kept.
      if (t.word >= 0) t.word = t.word + word_base - seg.word_begin;
      s.tokens.push_back(std::move(t));
    }
    for (int32_t i = 0; i < seg.n_words; ++i) {
      WordRecord w = res.words[static_cast<size_t>(seg.word_begin + i)];
      w.segment = seg_index;
      w.token_begin = w.token_begin + tok_base - seg.token_begin;
      s.words.push_back(std::move(w));
    }
    seg.word_begin = word_base;
    seg.token_begin = tok_base;
    // The diariser counts speakers from 0 and segments from 1, so column 0 becomes speaker 1.
    seg.speaker = static_cast<uint32_t>(res.speaker + 1);
    if (!seg.text.empty()) {
      if (!s.full_text.empty()) s.full_text += ' ';
      s.full_text += seg.text;
    }
    // The raw text belongs to the speaker as a whole, so it is added once, at the first segment.
    if (g == 0 && !res.raw_text.empty()) {
      if (!s.raw_text.empty()) s.raw_text += ' ';
      s.raw_text += res.raw_text;
    }
    s.segments.push_back(std::move(seg));
  }
}

// Words keep their tokens: a word's probability is its tokens'.
void trim_granularity(ParakeetSession& s, uint32_t g) {
  if (g == TRANSCRIBE_TIMESTAMPS_SEGMENT || g == TRANSCRIBE_TIMESTAMPS_NONE) {
    s.tokens.clear();
    s.words.clear();
    for (auto& seg : s.segments) {
      // The lists are gone, so the ranges that pointed into them are set to empty.
      seg.word_begin = seg.n_words = seg.token_begin = seg.n_tokens = 0;
      if (g == TRANSCRIBE_TIMESTAMPS_NONE) seg.t0_ms = seg.t1_ms = 0;
    }
  }
}

}  // namespace

// Diarises first, then transcribes the active speakers one by one and merges them. The diariser
// runs with the chunk geometry of the speech encoder, so that a row of its probabilities lines up
// with an encoder frame; the masks and frame lists depend on that.
transcribe_status run_multitalker(ParakeetSession& s, const ParakeetModel& m, const float* pcm, int32_t n_samples,
                                  const transcribe_run_params& params) {
  if (!m.diariser || !m.frontend || !m.diar_frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
    s.was_aborted = true;
    return TRANSCRIBE_STATUS_ABORTED;
  }
  // Chunks of R + 1 frames: a negative right context would divide by zero.
  if (m.hparams.att_context_right < 0) {
    log_printf(kErr, "parakeet multitalker: needs att_context_right >= 0 (got %d)", m.hparams.att_context_right);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  debug::init_dump_dir();
  const char* mode = std::getenv("TRANSCRIBE_MULTITALKER_MODE");
  // Speaker kernels are the default; the exact word masked selects masking of the mel input.
  const bool kernels = !(mode != nullptr && std::strcmp(mode, "masked") == 0);
  const diariser::Network& diar = *m.diariser;
  std::vector<float> feats;
  int32_t n_mels = 0, n_frames = 0;
  if (transcribe_status st = m.diar_frontend->compute(pcm, static_cast<size_t>(n_samples), feats, n_mels, n_frames,
                                                      s.n_threads);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // The scheduler is made on first use and then kept in the session for later runs.
  if (s.sched == nullptr && ensure_sched(s, m) != TRANSCRIBE_STATUS_OK) {
    log_printf(kErr, "parakeet multitalker: ggml_backend_sched_new failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  const ParakeetHParams& hp = m.hparams;
  diariser::StreamConfig cfg;
  diariser::resolve_stream_config(cfg, diar.hparams, 0);
  cfg.chunk_len = hp.att_context_right + 1;
  cfg.lc = cfg.rc = 0;
  cfg.fifo_len = cfg.spkcache_len = cfg.update_period = 188;
  // The same sum as the first chunk's end in run_chunked_speakers, which keeps the two schedules
  // in step.
  cfg.first_chunk_mel = hp.att_context_right * hp.subsampling_factor + hp.streaming_sampling_frames_first;
  cfg.overlap_mel = hp.streaming_pre_encode_cache_size;
  cfg.drop_head = hp.streaming_drop_extra_pre_encoded;
  int64_t t0 = now_us();
  debug::push_stage("mt.diar");
  transcribe_status st = diariser::stream_diarize(s.diar_state, diar.hparams, diar.encoder, diar.encoder_weights,
                                                    diar.diar, m.backend_name.c_str(), s.sched, s.n_threads, cfg,
                                                    feats.data(), n_mels, n_frames, s);
  debug::pop_stage();
  if (st != TRANSCRIBE_STATUS_OK) return st;
  const int64_t diar_us = now_us() - t0;
  const int32_t S = diar.hparams.max_speakers;
  const int32_t sub = diar.hparams.enc_subsampling_factor < 1 ? 8 : diar.hparams.enc_subsampling_factor;
  // Rounds the mel frames up to whole encoder frames, 1001 at factor 8 giving 126, but not beyond
  // the rows the diariser has produced.
  const int32_t T = std::min((n_frames + sub - 1) / sub, s.diar_state.out_rows);
  const std::vector<float> probs(s.diar_state.out_probs.begin(),
                                 s.diar_state.out_probs.begin() + static_cast<long>(T) * S);
  if (debug::dump_enabled()) {
    const int64_t shape[2] = {T, S};
    debug::dump_host_f32("mt.diar.probs", probs.data(), static_cast<int64_t>(probs.size()), shape, 2, "diarize");
  }
  std::vector<int32_t> active;
  for (int32_t k = 0; k < S; ++k)
    if (active_in(probs, S, k, 0, T)) active.push_back(k);
  // A recording in which nobody reaches the threshold is a success with an empty transcript, not
  // an error.
  if (active.empty()) {
    s.mel_us = 0, s.encode_us = diar_us, s.decode_us = 0;
    s.timestamp_kind = 0;
    s.has_result = true;
    return TRANSCRIBE_STATUS_OK;
  }
  // Duration of one probability row in milliseconds: a hop of 1280 samples at 16000 Hz gives 80.
  const double fms = static_cast<double>(diar.hparams.frame_hop) * 1000.0 / diar.hparams.sample_rate;
  std::vector<SpeakerResult> results;
  Times times;
  if (std::getenv("TRANSCRIBE_MULTITALKER_OFFLINE") != nullptr) {
    st = run_offline_speakers(s, m, pcm, n_samples, params, probs, T, S, active, kernels, static_cast<int32_t>(fms),
                              results, times);
  } else {
    st = run_chunked_speakers(s, m, pcm, n_samples, params, probs, T, S, active, kernels, results, times);
  }
  // Runs before the status check, so a failed run does not leave the last speaker's partial
  // results behind, and merge starts from empty lists.
  s.reset_results();
  if (st != TRANSCRIBE_STATUS_OK) return st;
  merge(s, results);
  diariser::emit_speaker_segments(&s, probs.data(), T, S, fms, 0.5f);
  const uint32_t g = params.timestamps == TRANSCRIBE_TIMESTAMPS_DEFAULT ? static_cast<uint32_t>(TRANSCRIBE_TIMESTAMPS_TOKEN)
                                                                        : params.timestamps;
  // Has to follow merge, which finds the tokens and words to copy through the ranges cleared here.
  trim_granularity(s, g);
  s.mel_us = times.mel;
  // Diarisation has no field of its own and is counted with the encoder.
  s.encode_us = diar_us + times.encode;
  s.decode_us = times.decode;
  s.timestamp_kind = g;
  s.has_result = true;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::parakeet
