// The diariser's streaming loop over a feature matrix: chunks through the
// encoder, the speaker cache and FIFO, and speaker segments from probabilities.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "blocks/diariser/diariser.hpp"
#include "blocks/diariser/stream.hpp"
#include "blocks/dump.hpp"
#include "blocks/fastconformer/encoder.hpp"
#include "core/backend.hpp"
#include "core/context.hpp"
#include "core/log.hpp"

namespace transcribe::diariser {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

struct Preset {
  const char* name;
  int32_t chunk_len, rc, fifo_len, update_period, spkcache_len;
};
// The order matters: numeric presets 1 to 3 index the first three entries. The last one can be
// chosen only by name, through the environment.
constexpr Preset kPresets[] = {{"very_high_latency", 340, 40, 40, 300, 188},
                               {"high_latency", 124, 1, 124, 124, 188},
                               {"low_latency", 6, 7, 188, 144, 188},
                               {"small", 20, 1, 10, 20, 24}};

// The left context lc is not part of a preset and keeps its value.
void apply(StreamConfig& c, const Preset& p) {
  c.chunk_len = p.chunk_len, c.rc = p.rc, c.fifo_len = p.fifo_len, c.update_period = p.update_period;
  c.spkcache_len = p.spkcache_len;
}

// An unset, empty or non-numeric variable leaves the field alone. Parsing stops at the first
// character that is not a digit, so "12x" gives 12. Ranges are dealt with at the end of
// resolve_stream_config.
void env_int(const char* name, int32_t& field) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return;
  char* end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (end != v) field = static_cast<int32_t>(n);
}

// Without a callback the run cannot be aborted. The flag on the session records the abort in
// addition to the returned status.
bool aborted(transcribe_session* s) {
  if (s == nullptr || s->abort_callback == nullptr || !s->abort_callback(s->abort_user_data)) return false;
  s->was_aborted = true;
  return true;
}

// Pops the chunk's dump stage on every way out.
struct Stage {
  Stage() { debug::push_stage("stream.chunk"); }
  ~Stage() { debug::pop_stage(); }
};

ggml_tensor* input_2d(ggml_context* ctx, const char* name, int64_t a, int64_t b) {
  ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a, b);
  ggml_set_name(t, name);
  // Marking the tensor as an input makes the scheduler give it memory that can be filled after
  // allocation and before the compute.
  ggml_set_input(t);
  return t;
}

transcribe_status compute(ggml_backend_sched_t sched, ggml_cgraph* g, int32_t n_threads, backend::ThreadChoice& choice) {
  return backend::sched_compute(sched, g, n_threads, choice) == GGML_STATUS_SUCCESS ? TRANSCRIBE_STATUS_OK
                                                                                      : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
}

}  // namespace

// Later sources win: the file's values, then the numeric preset, then the preset named in the
// environment, then the single environment variables. The range limits come last so that they
// cover all of these.
void resolve_stream_config(StreamConfig& c, const HParams& hp, uint32_t preset) {
  c = StreamConfig{};
  c.chunk_len = hp.chunk_len < 1 ? 188 : hp.chunk_len;
  c.fifo_len = hp.fifo_len;
  c.spkcache_len = hp.spkcache_len < 1 ? 188 : hp.spkcache_len;
  c.update_period = hp.spkcache_update_period < 1 ? 188 : hp.spkcache_update_period;
  // Preset 0 or one above 3 keeps the file's values. Preset 3 sets chunk_len 6, rc 7, fifo_len
  // 188, update_period 144 and spkcache_len 188.
  if (preset >= 1 && preset <= 3) apply(c, kPresets[preset - 1]);
  if (const char* v = std::getenv("TRANSCRIBE_SORTFORMER_STREAM_PRESET"); v != nullptr && *v != '\0') {
    // A name that matches no entry changes nothing.
    for (const Preset& p : kPresets)
      if (std::strcmp(v, p.name) == 0) apply(c, p);
  }
  env_int("TRANSCRIBE_SORTFORMER_STREAM_CHUNK_LEN", c.chunk_len);
  env_int("TRANSCRIBE_SORTFORMER_STREAM_FIFO_LEN", c.fifo_len);
  env_int("TRANSCRIBE_SORTFORMER_STREAM_SPKCACHE_LEN", c.spkcache_len);
  env_int("TRANSCRIBE_SORTFORMER_STREAM_UPDATE_PERIOD", c.update_period);
  env_int("TRANSCRIBE_SORTFORMER_STREAM_RC", c.rc);
  env_int("TRANSCRIBE_SORTFORMER_STREAM_LC", c.lc);
  // Lengths a file or the environment may set out of range: negative ones
  // would index before the buffers, zero ones would never pop or divide by 0.
  c.fifo_len = std::max(c.fifo_len, 0);
  c.lc = std::max(c.lc, 0);
  c.rc = std::max(c.rc, 0);
  if (c.spkcache_len < 1) c.spkcache_len = 188;
  if (c.update_period < 1) c.update_period = 188;
}

// Segments are appended speaker by speaker, so they are in time order only within one speaker.
// Segments of different speakers may overlap.
void emit_speaker_segments(transcribe_session* s, const float* probs, int32_t T, int32_t S, double frame_ms,
                           float threshold) {
  if (S < 1 || T < 0) return;
  for (int32_t k = 0; k < S; ++k) {
    int32_t open = -1;
    // The loop takes one step past the last row, which counts as inactive and closes a segment
    // still open. With T = 4, 80 ms rows and speech in rows 2 and 3, the segment opens at 2,
    // closes at t = 4 and spans 160 to 320 ms.
    for (int32_t t = 0; t <= T; ++t) {
      // Testing t < T first keeps the extra step from reading beyond probs.
      const bool active = t < T && probs[static_cast<size_t>(t) * S + k] > threshold;
      if (active && open < 0) open = t;
      if (!active && open >= 0) {
        SpeakerSegmentRecord r;
        r.t0_ms = static_cast<int64_t>(std::round(open * frame_ms));
        r.t1_ms = static_cast<int64_t>(std::round(t * frame_ms));
        // Speakers are numbered from 1 in the record, and the NaN below marks that no confidence
        // is computed.
        r.speaker = k + 1;
        r.confidence = std::numeric_limits<float>::quiet_NaN();
        s->speaker_segments.push_back(r);
        open = -1;
      }
    }
  }
}

// Each pass cuts a slice of mel frames, subsamples it in a first graph, then runs a second graph
// over cache, FIFO and new rows together, and hands the probabilities to update_stream_state.
// n_mels must equal enc.num_mels, since the upload is sized by one and the tensor by the other.
transcribe_status stream_diarize(StreamState& st, const HParams& hp, const fastconformer::HParams& enc,
                                 const fastconformer::Weights& ew, const DiarWeights& dw, const char* device,
                                 ggml_backend_sched_t sched, int32_t n_threads, const StreamConfig& cfg,
                                 const float* features, int32_t n_mels, int32_t n_frames, transcribe_session& session) {
  const int32_t sub = enc.subsampling_factor, D = enc.d_model, S = hp.max_speakers;
  if (sub < 1 || features == nullptr || sched == nullptr || cfg.chunk_len < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // Resetting before the test for no frames means that empty input returns OK with a fresh state
  // rather than the previous run's results.
  st.reset(D);
  if (cfg.first_chunk_mel >= 1 && (cfg.lc != 0 || cfg.rc != 0)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (n_frames < 1) return TRANSCRIBE_STATUS_OK;
  const fastconformer::EncoderSwitches sw = fastconformer::encoder_switches(device, enc);
  const uint8_t flags[4] = {sw.direct_pw, sw.direct_dw, sw.front_dw, 0};
  int64_t cur = 0;
  for (int32_t index = 0;; ++index) {
    // Polled once per chunk, so an abort waits for the running chunk, and the rows of finished
    // chunks stay in st.
    if (aborted(&session)) return TRANSCRIBE_STATUS_ABORTED;
    int64_t start = 0, end = 0, slice_end = 0;
    int32_t lc_sub = 0, rc_sub = 0, skip = 0;
    // The slice is the chunk plus context on both sides, cut at the ends of the input. With a
    // factor of 8, chunk_len 188, lc = rc = 1 and 4000 frames, the slices are [0, 1512), [1496,
    // 3016) and [3000, 4000), while cur moves through 0, 1504 and 3008.
    if (cfg.first_chunk_mel < 1) {
      const int64_t left = std::min<int64_t>(cur, static_cast<int64_t>(cfg.lc) * sub);
      end = std::min<int64_t>(cur + static_cast<int64_t>(cfg.chunk_len) * sub, n_frames);
      const int64_t right = std::min<int64_t>(static_cast<int64_t>(cfg.rc) * sub, n_frames - end);
      start = cur - left;
      slice_end = end + right;
      lc_sub = static_cast<int32_t>((left + sub / 2) / sub);
      // Rounded up, so a cut right context still counts as a row: 3 leftover frames at a factor of
      // 8 give 1.
      rc_sub = static_cast<int32_t>((right + sub - 1) / sub);
    } else if (index == 0) {
      end = slice_end = std::min<int64_t>(cfg.first_chunk_mel, n_frames);
    } else {
      end = slice_end = std::min<int64_t>(cur + static_cast<int64_t>(cfg.chunk_len) * sub, n_frames);
      // Later chunks reach back overlap_mel frames, and skip removes the first drop_head rows
      // again after subsampling.
      start = std::max<int64_t>(cur - cfg.overlap_mel, 0);
      skip = cfg.drop_head;
    }
    const int32_t len = static_cast<int32_t>(slice_end - start);
    // Frees the last chunk's context before the next one is created, so two never exist at once.
    st.chunk_ctx.reset();
    st.chunk_ctx = new_context(32u << 20, true, "sortformer streaming");
    if (st.chunk_ctx == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    int32_t T_enc = 0, total = 0;
    {
      Stage stage;
      ggml_tensor* mel = input_2d(st.chunk_ctx, "chunk.mel.in", len, enc.num_mels);
      ggml_tensor* emb = conformer::build_pre_encode(st.chunk_ctx, fastconformer::pre_encode_weights(ew),
                                                     ggml_reshape_4d(st.chunk_ctx, mel, len, enc.num_mels, 1, 1), flags,
                                                     "chunk.pre_encode", "sortformer", nullptr);
      if (emb == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
      // Without the output mark the scheduler could reuse this memory before the rows are read
      // back.
      ggml_set_output(emb);
      ggml_cgraph* g1 = ggml_new_graph_custom(st.chunk_ctx, 8192, false);
      ggml_build_forward_expand(g1, emb);
      st.chunk_mel.resize(static_cast<size_t>(n_mels) * len);
      // Each band is a run of n_frames values, so the slice is gathered band by band. For m = 2,
      // 4000 frames and start 1496, copying begins at value 9496.
      for (int32_t m = 0; m < n_mels; ++m)
        std::copy_n(features + static_cast<size_t>(m) * n_frames + start, len,
                    st.chunk_mel.begin() + static_cast<long>(m) * len);
      ggml_backend_sched_reset(sched);
      if (!ggml_backend_sched_alloc_graph(sched, g1)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
      ggml_backend_tensor_set(mel, st.chunk_mel.data(), 0, st.chunk_mel.size() * sizeof(float));
      if (compute(sched, g1, n_threads, session.thread_choice) != TRANSCRIBE_STATUS_OK) {
        log_printf(kErr, "sortformer streaming: pre_encode compute failed");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
      }
      T_enc = static_cast<int32_t>(emb->ne[1]);
      st.chunk_emb.resize(static_cast<size_t>(T_enc) * D);
      ggml_backend_tensor_get(emb, st.chunk_emb.data(), 0, st.chunk_emb.size() * sizeof(float));
      if (skip >= 1) {
        // Nothing is left of this chunk. cur still has to advance, or the next pass would cut the
        // same slice again.
        if (skip >= T_enc) {
          cur = end;
          if (end >= n_frames) break;
          continue;
        }
        st.chunk_emb.erase(st.chunk_emb.begin(), st.chunk_emb.begin() + static_cast<long>(skip) * D);
        T_enc -= skip;
      }
      // A core cannot be negative: the context rows never exceed the subsampled rows.
      lc_sub = std::min(lc_sub, T_enc);
      // The left context is served first and the right gets what remains: with 2 rows, lc_sub 1
      // and rc_sub 7 become 1 and 1, leaving a core of 0 rows.
      rc_sub = std::min(rc_sub, T_enc - lc_sub);
      total = st.cache_rows + st.fifo_rows + T_enc;
      st.concat.clear();
      st.concat.insert(st.concat.end(), st.cache_emb.begin(), st.cache_emb.end());
      st.concat.insert(st.concat.end(), st.fifo_emb.begin(), st.fifo_emb.end());
      st.concat.insert(st.concat.end(), st.chunk_emb.begin(), st.chunk_emb.end());
      ggml_tensor* cin = input_2d(st.chunk_ctx, "stream.concat.in", D, total);
      // Distances between rows run from -(total - 1) to total - 1, which makes 2 * total - 1
      // positions: 1127 for 564 rows.
      ggml_tensor* pos = input_2d(st.chunk_ctx, "stream.pos_emb.in", D, 2 * total - 1);
      ggml_tensor* probs = build_sequence(st.chunk_ctx, hp, enc, ew, dw, cin, pos, device);
      if (probs == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
      ggml_set_output(probs);
      ggml_cgraph* g2 = ggml_new_graph_custom(st.chunk_ctx, 8192, false);
      ggml_build_forward_expand(g2, probs);
      make_rel_pos_table(st.pos_table, st.pos_scratch, 2 * total - 1, D);
      // Both graphs share the scheduler, and this reset gives up the first one's allocation. The
      // embeddings must already be in chunk_emb by now.
      ggml_backend_sched_reset(sched);
      if (!ggml_backend_sched_alloc_graph(sched, g2)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
      ggml_backend_tensor_set(cin, st.concat.data(), 0, st.concat.size() * sizeof(float));
      // With no encoder blocks nothing in the graph uses pos, so it gets no buffer and there is
      // nothing to fill.
      if (pos->buffer != nullptr)
        ggml_backend_tensor_set(pos, st.pos_table.data(), 0, st.pos_table.size() * sizeof(float));
      if (compute(sched, g2, n_threads, session.thread_choice) != TRANSCRIBE_STATUS_OK) {
        log_printf(kErr, "sortformer streaming: infer compute failed");
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
      }
      st.preds.resize(static_cast<size_t>(total) * S);
      ggml_backend_tensor_get(probs, st.preds.data(), 0, st.preds.size() * sizeof(float));
    }
    // Outside the chunk's stage: the compression dumps carry their own names.
    update_stream_state(st, cfg, S, D, st.chunk_emb.data(), T_enc, st.preds.data(), total, lc_sub, rc_sub);
    // Advances to the end of the chunk itself, not of the slice, so the right context frames are
    // processed again as part of the next chunk.
    cur = end;
    if (end >= n_frames) break;
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::diariser
