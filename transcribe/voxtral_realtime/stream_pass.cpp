// One stream pass: the log-mel window over the new audio, the stem on new
// mel frames, the encoder on new stem rows, then one decoder step per new
// audio row. Text is never revised: the token list only grows.
#include <algorithm>
#include <cmath>

#include "blocks/dump.hpp"
#include "core/log.hpp"
#include "voxtral_realtime/stream.hpp"

namespace transcribe::voxtral_realtime {

namespace {

// Turns newly fed samples into text in resumable stages. Each stage keeps its own absolute counter
// in the stream state (samples discarded, mel frames consumed, encoder position, audio rows
// produced, decoder position), so a pass picks up where the last one stopped and input too short
// for a whole unit waits. stream_process runs the stages in order, since each reads what the one
// before it produced. The decoder starts with a single prompt run once enough audio rows exist and
// then steps row by row. Decoded rows and old samples are dropped to bound memory.
constexpr auto kFail = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
constexpr int32_t kContextFrames = 4;  // mel frames recomputed before the first new one
// Masks are added to the attention scores: zero leaves a slot visible and minus infinity hides it.
const ggml_fp16_t kZero = ggml_fp32_to_fp16(0.0f);

bool aborted(Session& s) {
  if (s.abort_callback == nullptr || !s.abort_callback(s.abort_user_data)) return false;
  s.was_aborted = true;
  return true;
}

// Rounds towards minus infinity for a positive b, where plain division rounds towards zero.
// floor_div(-1, 160) is -1, so audio one sample short of a window counts as -1 + 1 = 0 complete
// frames, not 1.
int64_t floor_div(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// B and C: the mel window over the audio not yet consumed. `frames` < 0: nothing to do.
transcribe_status mel_window(Session& s, const Model& m, bool final, int32_t& mel_start, int32_t& frames,
                             int32_t& available, int64_t& total) {
  StreamState& st = s.stream;
  const HParams& hp = m.hparams;
  const int64_t spt = hp.samples_per_token(), hop = hp.hop_length;
  // Positions below run on a padded timeline: `left` zeros, then the audio, then zeros at the end
  // of a final pass. The padding is never stored in pcm, so position p is the sample at p - left -
  // discarded.
  const int64_t left = int64_t{m.tokens.n_left_pad} * spt;
  // Taking the maximum first keeps the start from going negative: 0 frames consumed gives 0, and
  // 104 gives 100.
  mel_start = std::max(kContextFrames, st.mel_consumed) - kContextFrames;
  const int64_t w0 = int64_t{mel_start} * hop;
  total = static_cast<int64_t>(st.pcm.size() + st.discarded);
  // The final window pads the audio to a whole token and adds delay + 11 tokens of zeros, the same
  // length as padded_signal. With 1280 samples per token, 3000 samples round up to 3840 before the
  // tail is added.
  const int64_t end = final ? left + (total + spt - 1) / spt * spt + (int64_t{st.delay} + 11) * spt : total + left;
  frames = -1;
  if (end <= w0) return TRANSCRIBE_STATUS_OK;
  std::vector<float> window(static_cast<size_t>(end - w0), 0.0f);
  const int64_t disc = static_cast<int64_t>(st.discarded);
  // Copies only where the window overlaps real audio; the rest keeps its zeros. This must come
  // before the erase below, because the index uses the old discarded count.
  for (int64_t p = std::max(w0, left); p < std::min(total + left, end); ++p)
    window[static_cast<size_t>(p - w0)] = st.pcm[static_cast<size_t>(p - left - disc)];
  // Samples before this window are not needed again, as mel_start never moves back. The value is
  // negative while the window still begins in the left padding, and then nothing is dropped. With
  // left 40960, nothing discarded and w0 at 48000, 7040 samples go.
  const int64_t drop = std::min<int64_t>(w0 - (disc + left), static_cast<int64_t>(st.pcm.size()));
  if (drop > 0) {
    st.pcm.erase(st.pcm.begin(), st.pcm.begin() + drop);
    st.discarded += static_cast<uint64_t>(drop);
  }
  const int64_t t0 = ggml_time_us();
  int32_t bins = 0, n = 0;
  if (transcribe_status r = m.frontend->compute(window.data(), window.size(), st.mel, bins, n, s.n_threads);
      r != TRANSCRIBE_STATUS_OK)
    return r;
  st.mel_us += ggml_time_us() - t0;
  if (bins != hp.enc_num_mel_bins) return kFail;
  if (final) {
    available = mel_start + n;
    if (available < 5) return TRANSCRIBE_STATUS_OK;
    // The stem halves the frames and the projection groups the rows: 803 frames give 400 + 1 = 401
    // rows, and with a downsample of 4 that is 100 audio rows. step_stage uses this as its
    // stopping point.
    st.final_tokens = ((available - 2) / 2 + 1) / hp.proj_downsample;
  } else {
    // Before the end of the stream, later frames would still change as more audio arrives, so only
    // those whose window is filled are released.
    const int64_t complete = floor_div(end - hp.win_length, hop) + 1;
    available = static_cast<int32_t>(std::min<int64_t>(mel_start + n, complete));
    if (available < 5) return TRANSCRIBE_STATUS_OK;
  }
  // Set last, so every earlier successful return leaves -1 and the caller stops. It is also the
  // row stride of st.mel, which stem_stage needs.
  frames = n;
  return TRANSCRIBE_STATUS_OK;
}

// D: `n_new` mel frames through the stem; their rows land in `rows`.
transcribe_status stem_stage(Session& s, const Model& m, int32_t mel_start, int32_t frames, int32_t n_new,
                             std::vector<float>& rows) {
  StreamState& st = s.stream;
  const HParams& hp = m.hparams;
  const int32_t M = hp.enc_num_mel_bins, D = hp.enc_d_model;
  if (aborted(s)) return TRANSCRIBE_STATUS_ABORTED;
  const int64_t t0 = ggml_time_us();
  if (transcribe_status r = fresh_graph_ctx(s, 64); r != TRANSCRIBE_STATUS_OK) return r;
  EmbedderChunkGraph g = build_embedder_chunk_graph(s.compute_ctx, m.weights, hp, n_new);
  if (g.graph == nullptr || g.out == nullptr) return kFail;
  std::vector<float> chunk(static_cast<size_t>(n_new) * M);
  // Skips the recomputed context frames: with 104 consumed and a start of 100, new data begins at
  // frame 4. On the first pass it is 0.
  const int32_t first = st.mel_consumed - mel_start;
  // st.mel holds all frames of one bin together, while the graph input wants all bins of one frame
  // together, so the chunk is transposed.
  for (int32_t t = 0; t < n_new; ++t)
    for (int32_t b = 0; b < M; ++b)
      chunk[static_cast<size_t>(t) * M + b] = st.mel[static_cast<size_t>(b) * frames + first + t];
  if (transcribe_status r = compute_stream_graph(
          s, m, g.graph,
          [&] {
            upload(g.mel_in, chunk.data(), chunk.size());
            upload(g.conv0_cache, st.conv0_cache.data(), st.conv0_cache.size());
            upload(g.conv1_cache, st.conv1_cache.data(), st.conv1_cache.size());
          },
          nullptr);
      r != TRANSCRIBE_STATUS_OK)
    return r;
  rows.resize(static_cast<size_t>(n_new / 2) * D);
  ggml_backend_tensor_get(g.out, rows.data(), 0, rows.size() * sizeof(float));
  // The caches and mel_consumed move together, and only after the graph has succeeded, so the next
  // chunk's context is exactly the frames just before it. n_new is at least 2, so the chunk has
  // two frames to save.
  std::copy(chunk.end() - 2 * M, chunk.end(), st.conv0_cache.begin());
  ggml_backend_tensor_get(g.conv1_next, st.conv1_cache.data(), 0, st.conv1_cache.size() * sizeof(float));
  st.mel_consumed += n_new;
  st.conv_us += ggml_time_us() - t0;
  return TRANSCRIBE_STATUS_OK;
}

// E: stem rows through the encoder in chunks; projected rows join audio_embeds.
transcribe_status encoder_stage(Session& s, const Model& m, const std::vector<float>& rows) {
  StreamState& st = s.stream;
  const HParams& hp = m.hparams;
  const int32_t D = hp.enc_d_model, Wn = hp.enc_window, C = s.kv_enc.n_ctx, ds = hp.proj_downsample;
  // The largest multiple of the downsample within kChunkRows, 512 for 4 or 510 for 3, so no group
  // of rows is split between two chunks.
  const int32_t most = kChunkRows - kChunkRows % ds;
  const int32_t P0 = st.enc_pos;
  const int64_t t0 = ggml_time_us();
  int32_t remaining = static_cast<int32_t>(rows.size() / static_cast<size_t>(D));
  while (remaining > 0) {
    if (aborted(s)) return TRANSCRIBE_STATUS_ABORTED;
    const int32_t n = std::min(remaining, most);
    // When the chunk does not fit, the newest window of slots moves to the front. enc_base grows
    // by the number of slots dropped, which keeps enc_base + enc_write equal to enc_pos. With 1200
    // slots used and a window of 750, the base gains 450 and writing resumes at slot 750.
    if (st.enc_write + n > C) {
      const int32_t keep = std::min(st.enc_write, Wn);
      shift_encoder_kv(s, m, keep, st.enc_write);
      st.enc_base += st.enc_write - keep;
      st.enc_write = keep;
    }
    // The first new row sees itself and Wn - 1 earlier rows, so older slots are left out of the
    // read. Writing at 1000 with a window of 750 starts at 251, and 100 new rows make read_len
    // 849.
    const int32_t read_start = std::max(0, st.enc_write - Wn + 1);
    const int32_t read_len = st.enc_write + n - read_start;
    if (transcribe_status r = fresh_graph_ctx(s, 256); r != TRANSCRIBE_STATUS_OK) return r;
    EncoderChunkGraph g = build_encoder_chunk_graph(s.compute_ctx, m.weights, hp, s.kv_enc, n, st.enc_write,
                                                    read_start, read_len, s.flash_enc);
    if (g.graph == nullptr || g.proj_out == nullptr) return kFail;
    std::vector<int32_t> pos(static_cast<size_t>(n));
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(read_len) * n, ggml_fp32_to_fp16(-INFINITY));
    for (int32_t i = 0; i < n; ++i) {
      const int32_t q = st.enc_pos + i;
      pos[static_cast<size_t>(i)] = q;
      for (int32_t j = 0; j < read_len; ++j) {
        // Slots are turned back into absolute positions before comparing, because a shift changes
        // the slot but not the position. Later rows of the chunk lose the oldest slots one by one.
        const int32_t k = st.enc_base + read_start + j;
        if (k <= q && q - k < Wn) mask[static_cast<size_t>(i) * read_len + j] = kZero;
      }
    }
    // rows holds only this pass's output, so the offset counts from the position at entry.
    const float* in = rows.data() + static_cast<size_t>(st.enc_pos - P0) * D;
    int64_t compute_us = 0;
    if (transcribe_status r = compute_stream_graph(
            s, m, g.graph,
            [&] {
              upload(g.embed_in, in, static_cast<size_t>(n) * D);
              upload(g.positions, pos.data(), pos.size());
              upload(g.mask, mask.data(), mask.size());
            },
            &compute_us);
        r != TRANSCRIBE_STATUS_OK)
      return r;
    st.enc_compute_us += compute_us;
    const size_t old = s.audio_embeds.size(), add = static_cast<size_t>(g.n_proj) * hp.dec_hidden;
    s.audio_embeds.resize(old + add);
    ggml_backend_tensor_get(g.proj_out, s.audio_embeds.data() + old, 0, add * sizeof(float));
    // Counts rows over the whole stream, whereas audio_embeds may already have lost its front.
    st.rows_produced += g.n_proj;
    st.enc_write += n;
    st.enc_pos += n;
    remaining -= n;
  }
  st.enc_us += ggml_time_us() - t0;
  return TRANSCRIBE_STATUS_OK;
}

// Maps an absolute row number to the trimmed buffer. p must not be below first_row, as those rows
// are gone.
const float* audio_row(const Session& s, const Model& m, int32_t p) {
  return s.audio_embeds.data() + static_cast<size_t>(p - s.stream.first_row) * m.hparams.dec_hidden;
}

// F.1: the prompt once T audio rows exist.
transcribe_status prefill_stage(Session& s, const Model& m, bool dump) {
  StreamState& st = s.stream;
  const HParams& hp = m.hparams;
  // One start token and a pad for each left-padding and delay position: 32 and 6 would give T =
  // 39, that is the start token and 38 pads.
  const int32_t T = m.tokens.n_left_pad + st.delay + 1;
  if (aborted(s)) return TRANSCRIBE_STATUS_ABORTED;
  ggml_backend_buffer_clear(s.kv.buffer.get(), 0);
  s.kv.n_filled = s.kv.n_past = 0;
  std::vector<int32_t> prompt(static_cast<size_t>(T), m.tokens.pad_id);
  prompt[0] = m.tokens.bos_id;
  if (transcribe_status r = fresh_graph_ctx(s, 64); r != TRANSCRIBE_STATUS_OK) return r;
  DecoderGraph g;
  build_decoder_graph(g, s.compute_ctx, m.weights, hp, s.kv, s.ada_scale, T, s.flash_dec, false);
  if (g.graph == nullptr || g.logits == nullptr) return kFail;
  std::vector<int32_t> pos(static_cast<size_t>(T));
  for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
  std::vector<ggml_fp16_t> mask;
  fill_window_mask(mask, T, hp.dec_window);
  if (transcribe_status r = compute_stream_graph(
          s, m, g.graph,
          [&] {
            upload(g.input_ids, prompt.data(), prompt.size());
            // Row 0 is still held here, because rows are dropped only up to dec_pos, which stays 0
            // until this prompt has run.
            upload(g.audio_in, audio_row(s, m, 0), static_cast<size_t>(T) * hp.dec_hidden);
            upload(g.positions, pos.data(), pos.size());
            upload(g.mask, mask.data(), mask.size());
          },
          nullptr);
      r != TRANSCRIBE_STATUS_OK)
    return r;
  s.kv.n_filled = s.kv.n_past = T;
  std::vector<float> logits(static_cast<size_t>(hp.dec_vocab_size));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  if (dump) st.prefill_logits = logits;
  const int32_t token = argmax(logits.data(), hp.dec_vocab_size);
  st.generated.push_back(token);
  st.last_token = token;
  // The prompt used rows 0 to T - 1, so stepping begins at row T with the token just chosen.
  st.dec_pos = T;
  st.prefilled = true;
  return TRANSCRIBE_STATUS_OK;
}

// F.2: one step per audio row not yet decoded, the cache a ring of n_ctx slots.
transcribe_status step_stage(Session& s, const Model& m, bool final, bool dump) {
  StreamState& st = s.stream;
  const HParams& hp = m.hparams;
  const int32_t n_ctx = s.kv.n_ctx, Wd = hp.dec_window, Pmax = hp.dec_max_positions;
  const int32_t T = m.tokens.n_left_pad + st.delay + 1;
  if (transcribe_status r = fresh_graph_ctx(s, 64); r != TRANSCRIBE_STATUS_OK) return r;
  StepGraph g;
  // The graph is built and allocated once for the full cache size; each step only uploads new
  // inputs, and the mask decides which slots count.
  build_step_graph(g, s.compute_ctx, m.weights, hp, s.kv, s.ada_scale, n_ctx, s.flash_dec);
  if (g.graph == nullptr || g.argmax == nullptr) return kFail;
  if (transcribe_status r =
          alloc_graph(s, m, g.graph, "voxtral_realtime: stream step graph allocation failed — out of memory.");
      r != TRANSCRIBE_STATUS_OK)
    return r;
  int32_t available = st.rows_produced;
  // The final pass stops, as the single run, with the token of the last audio position.
  if (final && st.final_tokens >= 0) available = std::min(available, st.final_tokens - 1);
  // Steps also stop at the model's position cap, even if more audio rows are waiting.
  const int32_t limit = std::min(available, Pmax);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_ctx));
  for (int32_t p = st.dec_pos; p < limit && !st.eos_seen; ++p) {
    if (aborted(s)) return TRANSCRIBE_STATUS_ABORTED;
    // The new key and value overwrite the oldest slot once p passes n_ctx; with 8192 slots,
    // position 8192 lands in slot 0.
    const int64_t row = p % n_ctx;
    std::fill(mask.begin(), mask.end(), ggml_fp32_to_fp16(-INFINITY));
    // Opens the last Wd positions up to p, or all of them early on: p = 5 opens 0 to 5, and p =
    // 10000 with Wd = 8192 opens 1809 to 10000. They fall in distinct slots because n_ctx is at
    // least Wd.
    for (int32_t j = std::max(p - Wd, -1) + 1; j <= p; ++j) mask[static_cast<size_t>(j % n_ctx)] = kZero;
    upload(g.input_ids, &st.last_token, 1);
    upload(g.audio_in, audio_row(s, m, p), hp.dec_hidden);
    upload(g.positions, &p, 1);
    upload(g.rows, &row, 1);
    upload(g.mask, mask.data(), mask.size());
    if (compute_graph(s, g.graph, nullptr) != TRANSCRIBE_STATUS_OK) return kFail;
    if (dump && p == T + 7) {
      st.gen8_logits.resize(static_cast<size_t>(hp.dec_vocab_size));
      ggml_backend_tensor_get(g.logits, st.gen8_logits.data(), 0, st.gen8_logits.size() * sizeof(float));
    }
    int32_t token = 0;
    ggml_backend_tensor_get(g.argmax, &token, 0, sizeof token);
    st.last_token = token;
    st.dec_pos = p + 1;
    s.kv.n_filled = std::min(n_ctx, p + 2);
    s.kv.n_past = (p + 1) % n_ctx;
    // The end token is not added to the text, and the flag also keeps later passes from decoding
    // further.
    if (token == hp.eos_id)
      st.eos_seen = true;
    else
      st.generated.push_back(token);
  }
  if (available > Pmax && !st.eos_seen && st.dec_pos >= Pmax && !st.truncation_warned) {
    log_printf(TRANSCRIBE_LOG_LEVEL_WARN,
               "voxtral_realtime: output truncated at the %d-token context cap before end-of-stream; transcript may "
               "be incomplete.",
               Pmax);
    st.truncation_warned = true;
  }
  return TRANSCRIBE_STATUS_OK;
}

void final_reports(const Session& s, const Model& m, bool dump) {
  const StreamState& st = s.stream;
  const int32_t Hd = std::max(1, m.hparams.dec_hidden);
  if (env::flag("TRANSCRIBE_VOXTRAL_REALTIME_STREAM_TIMING")) {
    const double mel = st.mel_us / 1000.0, conv = st.conv_us / 1000.0, enc = st.enc_us / 1000.0,
                 dec = st.dec_us / 1000.0, sum = mel + conv + enc + dec, comp = st.enc_compute_us / 1000.0;
    auto share = [&](double v) { return sum > 0 ? 100.0 * v / sum : 0.0; };
    log_printf(TRANSCRIBE_LOG_LEVEL_DEBUG,
               "[stream-timing] mel=%.0fms (%.1f%%)  conv=%.0fms (%.1f%%)  enc=%.0fms (%.1f%%) [compute=%.0f "
               "overhead=%.0f]  dec=%.0fms (%.1f%%)  sum=%.0fms",
               mel, share(mel), conv, share(conv), enc, share(enc), comp, enc - comp, dec, share(dec), sum);
    log_printf(TRANSCRIBE_LOG_LEVEL_DEBUG,
               "[stream-mem] retained PCM=%zu samples (%.1fs)  audio-embeds=%zu frames  (vs %d total tokens)",
               st.pcm.size(), static_cast<double>(st.pcm.size()) / std::max(1, m.hparams.sample_rate),
               s.audio_embeds.size() / static_cast<size_t>(Hd), st.rows_produced);
  }
  if (!dump) return;
  const int64_t V = m.hparams.dec_vocab_size;
  if (st.rows_produced > 0) {
    // Rows of decoder width, outermost first: the layout of the offline run's graph dump.
    const int64_t shape[2] = {st.rows_produced, Hd};
    debug::dump_host_f32("proj.out", s.audio_embeds.data(), static_cast<int64_t>(s.audio_embeds.size()), shape, 2,
                         "proj");
  }
  if (!st.prefill_logits.empty()) debug::dump_host_f32("stream.logits_raw", st.prefill_logits.data(), V, &V, 1, "stream");
  if (!st.gen8_logits.empty())
    debug::dump_host_f32("stream.logits_raw.gen8", st.gen8_logits.data(), V, &V, 1, "stream");
}

}  // namespace

// The upload has to come after allocation, since the input tensors have no memory before it; `set`
// is not called if allocation fails.
transcribe_status compute_stream_graph(Session& s, const Model& m, ggml_cgraph* gf, const std::function<void()>& set,
                                       int64_t* compute_us) {
  if (transcribe_status r =
          alloc_graph(s, m, gf, "voxtral_realtime: stream graph allocation failed — out of memory.");
      r != TRANSCRIBE_STATUS_OK)
    return r;
  set();
  return compute_graph(s, gf, nullptr, compute_us);
}

void shift_encoder_kv(Session& s, const Model& m, int32_t keep, int32_t used) {
  const HParams& hp = m.hparams;
  const causal_lm::KvCache& c = s.kv_enc;
  if (keep <= 0 || used <= keep) return;
  const size_t es = ggml_element_size(c.k), slot = static_cast<size_t>(hp.enc_n_heads) * hp.enc_head_dim * es;
  // The source and target ranges can overlap, so each layer goes through a host buffer. With keep
  // 750 and used 1200, slots 450 to 1199 move to 0 to 749. Each of the two tensors holds its
  // layers one after another, n_ctx slots apiece.
  std::vector<uint8_t> tmp(static_cast<size_t>(keep) * slot);
  for (int32_t l = 0; l < hp.enc_n_layers; ++l) {
    const size_t base = static_cast<size_t>(l) * static_cast<size_t>(c.n_ctx) * slot;
    for (ggml_tensor* t : {c.k, c.v}) {
      ggml_backend_tensor_get(t, tmp.data(), base + static_cast<size_t>(used - keep) * slot, tmp.size());
      ggml_backend_tensor_set(t, tmp.data(), base, tmp.size());
    }
  }
}

transcribe_status stream_process(Session& s, const Model& m, bool final, bool* changed) {
  if (changed != nullptr) *changed = false;
  StreamState& st = s.stream;
  const std::string before = s.full_text;
  const bool dump = debug::dump_enabled();
  if (!m.frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // A final pass goes on even without samples, because the padding alone can fill the prompt.
  if (st.pcm.empty() && !final) return TRANSCRIBE_STATUS_OK;
  int32_t mel_start = 0, frames = -1, available = 0;
  int64_t total = 0;
  if (transcribe_status r = mel_window(s, m, final, mel_start, frames, available, total); r != TRANSCRIBE_STATUS_OK)
    return r;
  if (frames < 0) return TRANSCRIBE_STATUS_OK;
  // One audio row takes this many mel frames: the stem halves them and the projection groups what
  // is left. With a downsample of 4 the step is 8, so 96 consumed and 117 available give 16 new
  // frames, and 5 wait.
  const int32_t step = 2 * m.hparams.proj_downsample;
  const int32_t n_new = (available - st.mel_consumed) / step * step;
  if (n_new > 0) {
    std::vector<float> rows;
    if (transcribe_status r = stem_stage(s, m, mel_start, frames, n_new, rows); r != TRANSCRIBE_STATUS_OK) return r;
    if (transcribe_status r = encoder_stage(s, m, rows); r != TRANSCRIBE_STATUS_OK) return r;
  }
  const int64_t t0 = ggml_time_us();
  const int32_t T = m.tokens.n_left_pad + st.delay + 1;
  // The prompt needs all T audio rows at once, so short input produces no token yet.
  if (!st.prefilled && st.rows_produced >= T) {
    if (transcribe_status r = prefill_stage(s, m, dump); r != TRANSCRIBE_STATUS_OK) return r;
  }
  if (st.prefilled && !st.eos_seen && st.dec_pos < st.rows_produced) {
    if (transcribe_status r = step_stage(s, m, final, dump); r != TRANSCRIBE_STATUS_OK) return r;
  }
  st.dec_us += ggml_time_us() - t0;
  // Decoded rows are not read again and are freed, with first_row moving along so that audio_row
  // still finds the rest. Dumping keeps them, because the final report writes out every row.
  if (!dump && st.dec_pos > st.first_row) {
    const size_t drop = static_cast<size_t>(st.dec_pos - st.first_row) * m.hparams.dec_hidden;
    s.audio_embeds.erase(s.audio_embeds.begin(), s.audio_embeds.begin() + static_cast<ptrdiff_t>(drop));
    st.first_row = st.dec_pos;
  }
  if (final) final_reports(s, m, dump);
  // The full token list is decoded again each time, not just the new tokens.
  const std::string text = tokens_to_text(m, st.generated);
  set_stream_result(s, text, total * 1000 / std::max(1, m.hparams.sample_rate));
  if (changed != nullptr) *changed = final || text != before;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::voxtral_realtime
