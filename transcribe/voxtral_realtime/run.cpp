// The single run: the clip padded like a finished stream, encoded whole, and
// decoded one audio position at a time (or a few, with speculative verify).
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "blocks/dump.hpp"
#include "core/log.hpp"
#include "voxtral_realtime/model.hpp"

namespace transcribe::voxtral_realtime {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;
constexpr auto kFail = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
// In the masks, 0 leaves a key visible and minus infinity hides it.
const ggml_fp16_t kZero = ggml_fp32_to_fp16(0.0f);

// Polled before the work starts and before each decode compute. Without a callback it is false,
// and was_aborted is set only when the callback asks to stop.
bool aborted(Session& s) {
  if (s.abort_callback == nullptr || !s.abort_callback(s.abort_user_data)) return false;
  s.was_aborted = true;
  return true;
}

// A token id the embedding can look up: `id`, or the pad id outside the vocabulary.
int32_t in_vocab(const Model& m, int32_t id) { return id < m.hparams.dec_vocab_size ? id : m.tokens.pad_id; }

// Log-mel frames of the padded clip, then the encoder: audio_embeds rows.
transcribe_status encode(Session& s, const Model& m, const std::vector<float>& signal, bool dump, int32_t& n_audio) {
  const HParams& hp = m.hparams;
  const int64_t t0 = ggml_time_us();
  int32_t bins = 0, frames = 0;
  // Fills s.mel bin by bin, with all frames of one bin side by side, and reports both dimensions.
  if (transcribe_status st = m.frontend->compute(signal.data(), signal.size(), s.mel, bins, frames, s.n_threads);
      st != TRANSCRIBE_STATUS_OK) {
    log_printf(kErr, "voxtral_realtime run: mel compute failed (%s)", transcribe_status_string(st));
    return st;
  }
  // The encoder graph is built for enc_num_mel_bins, so another count would not fit its input.
  if (bins != hp.enc_num_mel_bins) {
    log_printf(kErr, "voxtral_realtime run: mel bins %d != %d", bins, hp.enc_num_mel_bins);
    return kFail;
  }
  s.mel_us = ggml_time_us() - t0;
  if (dump) {
    const int64_t shape[2] = {bins, frames};
    debug::dump_host_f32("enc.mel.in", s.mel.data(), static_cast<int64_t>(s.mel.size()), shape, 2, "frontend.mel");
  }
  if (ensure_scheduler(s, m) != TRANSCRIBE_STATUS_OK) return kFail;
  const int64_t t1 = ggml_time_us();
  if (transcribe_status st = fresh_graph_ctx(s, 64); st != TRANSCRIBE_STATUS_OK) return st;
  EncoderGraph g;
  build_encoder_graph(g, s.compute_ctx, m.weights, hp, frames, s.flash_enc);
  if (g.graph == nullptr) return kFail;
  // Allocation comes before the uploads, because the input tensors have no memory to write to
  // until then.
  if (transcribe_status st =
          alloc_graph(s, m, g.graph, "voxtral_realtime run: encoder graph allocation failed — out of memory.");
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // Transposes from bin-major to frame-major for the graph. With 2 bins and 3 frames, bin 1 of
  // frame 0 sits at 1 * 3 + 0 = 3 in s.mel and goes to 0 * 2 + 1 = 1.
  std::vector<float> mel_in(static_cast<size_t>(bins) * frames);
  for (int32_t t = 0; t < frames; ++t)
    for (int32_t b = 0; b < bins; ++b)
      mel_in[static_cast<size_t>(t) * bins + b] = s.mel[static_cast<size_t>(b) * frames + t];
  upload(g.mel_in, mel_in.data(), mel_in.size());
  // Positions and mask cover the T_conv rows left after the stem, not the mel frames.
  upload_window_inputs(g.positions, g.mask, g.T_conv, hp.enc_window);
  if (transcribe_status st = compute_graph(s, g.graph, "voxtral_realtime run: encoder compute failed");
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // Dumps are taken here, while this graph is still the session's current one.
  if (dump) {
    for (ggml_tensor* b : g.blocks) debug::dump_tensor(ggml_get_name(b), b, "enc.block");
    debug::dump_tensor("enc.embedder.out", g.stem_out, "enc");
    debug::dump_tensor("enc.out", g.enc_out, "enc");
    debug::dump_tensor("proj.out", g.proj_out, "proj");
  }
  n_audio = g.n_audio;
  // Each projected row is dec_hidden wide, the decoder's own width, so it can be added to a token
  // embedding. The rows are copied to the host because the next graph context replaces this one.
  s.audio_embeds.resize(static_cast<size_t>(n_audio) * hp.dec_hidden);
  ggml_backend_tensor_get(g.proj_out, s.audio_embeds.data(), 0, s.audio_embeds.size() * sizeof(float));
  // Covers graph building, upload, compute, dumps and copy back, but not the mel time, which is
  // counted in mel_us.
  s.encode_us = ggml_time_us() - t1;
  return TRANSCRIBE_STATUS_OK;
}

// Clears the contents as well as the counters, so nothing of an earlier clip remains. The cache
// must already have a buffer.
void reset_cache(causal_lm::KvCache& kv) {
  ggml_backend_buffer_clear(kv.buffer.get(), 0);
  kv.n_filled = kv.n_past = 0;
}

// Moves only the counters; the keys and values themselves are written by the computed graphs.
void set_cache_use(causal_lm::KvCache& kv, int32_t used, int32_t next) {
  kv.n_filled = used;
  kv.n_past = next;
}

// What a whole-sequence decoder pass keeps and the lines its failures log.
struct DecoderPass {
  bool all_logits;  // every position's logits (the teacher-forced dump), else the last one's
  const char* alloc_failed;
  const char* compute_failed;
};

// The tokens and as many audio rows through the decoder from an empty cache,
// each position seeing its decoder window; g holds the computed graph.
transcribe_status decoder_pass(Session& s, const Model& m, const std::vector<int32_t>& tokens, const DecoderPass& pass,
                               DecoderGraph& g) {
  const HParams& hp = m.hparams;
  const int32_t T = static_cast<int32_t>(tokens.size());
  // The pass starts at position 0, so whatever the cache held is lost. s.ada_scale must already be
  // set for the wanted delay, and the cache must have room for T positions.
  reset_cache(s.kv);
  // Keeping the logits of all positions gets a larger context, 256 MiB instead of 64.
  if (transcribe_status st = fresh_graph_ctx(s, pass.all_logits ? 256 : 64); st != TRANSCRIBE_STATUS_OK) return st;
  build_decoder_graph(g, s.compute_ctx, m.weights, hp, s.kv, s.ada_scale, T, s.flash_dec, pass.all_logits);
  if (g.graph == nullptr) return kFail;
  if (transcribe_status st = alloc_graph(s, m, g.graph, pass.alloc_failed); st != TRANSCRIBE_STATUS_OK) return st;
  upload(g.input_ids, tokens.data(), tokens.size());
  // Reads the first T rows of audio_embeds, so T must not exceed the rows held there. run_offline
  // ensures this for the prompt by requiring n_audio > P.
  upload(g.audio_in, s.audio_embeds.data(), static_cast<size_t>(T) * hp.dec_hidden);
  upload_window_inputs(g.positions, g.mask, T, hp.dec_window);
  // On success the outputs in g still belong to s.compute_ctx, so the caller has to read them
  // before asking for another context.
  return compute_graph(s, g.graph, pass.compute_failed);
}

// The prompt through the decoder: the first output token.
transcribe_status prefill(Session& s, const Model& m, const std::vector<int32_t>& prompt, int32_t& first) {
  const HParams& hp = m.hparams;
  const int32_t P = static_cast<int32_t>(prompt.size());
  DecoderGraph g;
  if (transcribe_status st =
          decoder_pass(s, m, prompt,
                       {.all_logits = false,
                        .alloc_failed = "voxtral_realtime run: prefill graph allocation failed — out of memory.",
                        .compute_failed = "voxtral_realtime run: prefill compute failed"},
                       g);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // The prompt filled positions 0 to P - 1, so P is both the number used and the next position.
  set_cache_use(s.kv, P, P);
  // One vocabulary row is enough, since all_logits is false and only the last position's logits
  // are kept. They choose the token for position P.
  std::vector<float> logits(static_cast<size_t>(hp.dec_vocab_size));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  first = argmax(logits.data(), hp.dec_vocab_size);
  return TRANSCRIBE_STATUS_OK;
}

// One token per compute.
transcribe_status step_mode(Session& s, const Model& m, int32_t P, int32_t n_audio, int32_t first,
                            std::vector<int32_t>& out) {
  const HParams& hp = m.hparams;
  StepGraph g;
  // Built and allocated once, then reused for every token; just the inputs change between steps.
  // That is why the mask has a fixed length of n_audio.
  build_step_graph(g, s.compute_ctx, m.weights, hp, s.kv, s.ada_scale, n_audio, s.flash_dec);
  if (g.graph == nullptr) return kFail;
  if (transcribe_status st =
          alloc_graph(s, m, g.graph, "voxtral_realtime run: step graph allocation failed — out of memory.");
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // The caller has already put first into out, so there is nothing to add.
  if (first == hp.eos_id) return TRANSCRIBE_STATUS_OK;
  // Position p sees the keys of its decoder window, p - window < j <= p, as the class's mask.
  const int32_t window = hp.dec_window;
  const ggml_fp16_t hidden = ggml_fp32_to_fp16(-INFINITY);
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_audio), hidden);
  // Opens the window for the first step. With P = 39 and a window of 8, keys 32 to 39 become
  // visible.
  for (int32_t j = std::max(0, P - window + 1); j <= P && j < n_audio; ++j) mask[static_cast<size_t>(j)] = kZero;
  int32_t token = first;
  // As the class, the last token decoded is at the last audio position: the
  // step at p gives position p + 1's.
  for (int32_t p = P; p + 1 < n_audio; ++p) {
    if (aborted(s)) return TRANSCRIBE_STATUS_ABORTED;
    const int64_t row = p;
    upload(g.input_ids, &token, 1);
    // Picks the audio row of the same position as the token being fed.
    upload(g.audio_in, s.audio_embeds.data() + static_cast<size_t>(p) * hp.dec_hidden, hp.dec_hidden);
    upload(g.positions, &p, 1);
    upload(g.rows, &row, 1);
    // Slides the window by one key instead of rebuilding the mask. Continuing with a window of 8,
    // step 40 opens key 40 and hides key 32, leaving 33 to 40. This relies on p growing by exactly
    // one each time.
    mask[static_cast<size_t>(p)] = kZero;
    if (p - window >= 0) mask[static_cast<size_t>(p - window)] = hidden;
    upload(g.mask, mask.data(), mask.size());
    if (transcribe_status st = compute_graph(s, g.graph, "voxtral_realtime run: step compute failed");
        st != TRANSCRIBE_STATUS_OK)
      return st;
    int32_t next = 0;
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    // Both counters include the token just predicted for position p + 1; as positions start at 0,
    // that makes p + 2.
    set_cache_use(s.kv, p + 2, p + 2);
    // An end token met here stops the loop without entering out.
    if (next == hp.eos_id) return TRANSCRIBE_STATUS_OK;
    out.push_back(next);
    token = next;
  }
  return TRANSCRIBE_STATUS_OK;
}

// K guesses from the history checked in the same compute as the fed token.
transcribe_status verify_mode(Session& s, const Model& m, const std::vector<int32_t>& prompt, int32_t n_audio,
                              int32_t first, int32_t K, std::vector<int32_t>& out) {
  const HParams& hp = m.hparams;
  const int32_t T = K + 1, Hd = hp.dec_hidden;
  // A verify starting near the end reads up to K rows beyond the audio, so zero rows are appended
  // for it. With n_audio = 50 and K = 2, the last possible start is 48, which reads rows 48 to 50.
  s.audio_embeds.resize(static_cast<size_t>(n_audio + K) * Hd, 0.0f);
  StepGraph g;
  build_verify_graph(g, s.compute_ctx, m.weights, hp, s.kv, s.ada_scale, T, n_audio, s.flash_dec);
  if (g.graph == nullptr) return kFail;
  if (transcribe_status st =
          alloc_graph(s, m, g.graph, "voxtral_realtime run: verify graph allocation failed — out of memory.");
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // history[i] is the token at position i, prompt included, so its last index is always the
  // position of the newest token.
  std::vector<int32_t> history = prompt;
  history.push_back(first);
  std::unordered_map<int32_t, int32_t> seen;
  for (size_t i = 0; i < prompt.size(); ++i) seen[prompt[i]] = static_cast<int32_t>(i);
  // A guess is also fed to the embedding lookup, so the filler must be within the vocabulary. A
  // wrong guess never reaches the output, because only the model's own predictions are committed.
  const int32_t filler = in_vocab(m, 32);
  // c is the position of last, a token already chosen but not yet fed to the decoder.
  int32_t c = static_cast<int32_t>(prompt.size()), last = first;
  std::vector<int32_t> ids(static_cast<size_t>(T)), pos(static_cast<size_t>(T)), pred(static_cast<size_t>(T));
  std::vector<int64_t> rows(static_cast<size_t>(T));
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n_audio) * T);
  // The last position with a token is the last audio position, as in step mode.
  const int32_t end = n_audio - 1;
  while (last != hp.eos_id && c < end) {
    if (aborted(s)) return TRANSCRIBE_STATUS_ABORTED;
    const auto it = seen.find(last);
    const int32_t from = it != seen.end() ? it->second : -1;
    ids[0] = last;
    for (int32_t k = 0; k < K; ++k) {
      // A guess is read k + 1 places after from. When from is -1 or the index runs past the
      // history, the filler takes its place.
      const int64_t at = int64_t{from} + 1 + k;
      ids[static_cast<size_t>(k + 1)] =
          from >= 0 && at < static_cast<int64_t>(history.size()) ? history[static_cast<size_t>(at)] : filler;
    }
    // Rebuilt for each verify, because c can advance by up to K + 1 positions and the rows differ
    // from one another.
    std::fill(mask.begin(), mask.end(), ggml_fp32_to_fp16(-INFINITY));
    for (int32_t j = 0; j < T; ++j) {
      // Cache rows equal positions. The next verify starts at the newest committed token, so it
      // overwrites the rows that rejected guesses left behind.
      pos[static_cast<size_t>(j)] = c + j;
      rows[static_cast<size_t>(j)] = c + j;
      // Row j sees its own window up to itself, never the guesses after it. The upper end is
      // capped because the mask has only n_audio columns: with n_audio = 50, a window of 8 and c +
      // j = 50, keys 43 to 49 are opened.
      for (int32_t i = std::max(0, c + j - hp.dec_window + 1); i <= std::min(c + j, n_audio - 1); ++i)
        mask[static_cast<size_t>(j) * n_audio + i] = kZero;
    }
    upload(g.input_ids, ids.data(), ids.size());
    upload(g.audio_in, s.audio_embeds.data() + static_cast<size_t>(c) * Hd, static_cast<size_t>(T) * Hd);
    upload(g.positions, pos.data(), pos.size());
    upload(g.rows, rows.data(), rows.size());
    upload(g.mask, mask.data(), mask.size());
    if (transcribe_status st = compute_graph(s, g.graph, "voxtral_realtime run: verify compute failed");
        st != TRANSCRIBE_STATUS_OK)
      return st;
    // pred[k] is the choice for position c + 1 + k, and it counts only if the guesses fed before
    // it were right.
    ggml_backend_tensor_get(g.argmax, pred.data(), 0, pred.size() * sizeof(int32_t));
    int32_t accepted = 0;
    // Counts the leading guesses that the model confirms. With K = 3, ids 5, 7, 9, 32 and
    // predictions 7, 9, 4, 6, two are accepted. The prediction 6 is worthless, since it follows
    // the wrong guess 32.
    for (int32_t k = 0; k < K; ++k) {
      // Stops at the last audio position. k = 0 needs no test, as the loop condition c < end
      // already keeps c + 1 in range.
      if (k >= 1 && c + 1 + k > end) break;
      if (pred[static_cast<size_t>(k)] != ids[static_cast<size_t>(k + 1)]) break;
      ++accepted;
    }
    int32_t committed = 0;
    bool eos = false;
    // Runs to accepted inclusive: the prediction after the last confirmed guess is also valid. In
    // the example above, 7, 9 and 4 are committed by one compute, and even with no confirmed guess
    // the verify still yields one token.
    for (int32_t j = 0; j <= accepted; ++j) {
      const int32_t p = c + 1 + j, t = pred[static_cast<size_t>(j)];
      if (p > end) break;
      // The end token is kept out of both history and out, while tokens committed before it in the
      // same verify stay.
      if (t == hp.eos_id) {
        eos = true;
        break;
      }
      history.push_back(t);
      out.push_back(t);
      seen[t] = p;
      ++committed;
    }
    seen[last] = c;
    if (committed == 0) {
      if (!eos)
        log_printf(TRANSCRIBE_LOG_LEVEL_INFO,
                   "voxtral_realtime spec: no commit at cur_pos=%d (n_audio=%d, predicted[0]=%d) — breaking", c,
                   n_audio, pred[0]);
      break;
    }
    // Moves to the newest committed token, which the next verify feeds as ids[0].
    c = static_cast<int32_t>(history.size()) - 1;
    last = history.back();
    // Counts the newest token too, the same convention as in step_mode.
    set_cache_use(s.kv, static_cast<int32_t>(history.size()), static_cast<int32_t>(history.size()));
    if (eos) break;
  }
  return TRANSCRIBE_STATUS_OK;
}

// With dumps on: the prompt and the output fed all at once, every position's logits kept.
transcribe_status teacher_forced_dump(Session& s, const Model& m, const std::vector<int32_t>& prompt,
                                      const std::vector<int32_t>& out, int32_t n_audio) {
  const HParams& hp = m.hparams;
  std::vector<int32_t> tokens = prompt;
  tokens.insert(tokens.end(), out.begin(), out.end());
  // decoder_pass pairs each token with an audio row, so an output that ended early is filled up to
  // n_audio tokens.
  tokens.resize(static_cast<size_t>(n_audio), hp.spare_id >= 0 ? in_vocab(m, hp.spare_id) : in_vocab(m, 11));
  DecoderGraph g;
  // This resets s.kv, so it may run only once decoding has finished.
  if (transcribe_status st = decoder_pass(
          s, m, tokens,
          {.all_logits = true,
           .alloc_failed = "voxtral_realtime run: tail-forward graph allocation failed — out of memory.",
           .compute_failed = "voxtral_realtime run: teacher-forced dump compute failed"},
          g);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  for (ggml_tensor* t : {g.token_emb, g.audio_injected, g.block0, g.block_mid, g.block_last, g.before_head})
    if (t != nullptr) debug::dump_tensor(ggml_get_name(t), t, "dec");
  const int32_t V = hp.dec_vocab_size, P = static_cast<int32_t>(prompt.size());
  std::vector<float> row(static_cast<size_t>(V));
  const int64_t shape[1] = {V};
  // P - 1 is the position whose logits chose the first output token, and P + 7 lies eight
  // positions later: 38 and 46 for a prompt of 39. A position beyond the audio is skipped.
  for (const auto& [name, at] : {std::pair{"dec.logits_raw", P - 1}, std::pair{"dec.logits_raw.gen8", P + 7}}) {
    if (at >= n_audio) continue;
    // Logits are stored one vocabulary row per position, so the row starts at * V floats into the
    // tensor.
    ggml_backend_tensor_get(g.logits, row.data(), static_cast<size_t>(at) * V * sizeof(float), row.size() * sizeof(float));
    debug::dump_host_f32(name, row.data(), V, shape, 1, "dec");
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Takes a clip through padding, encoder, prompt and token loop. K = 0 selects one token per
// compute; a larger K selects verifying K guesses at a time. text is written only when everything
// has succeeded.
transcribe_status run_offline(Session& s, const Model& m, const float* pcm, int32_t n_samples, int32_t delay, bool dump,
                              int32_t K, std::string& text) {
  const HParams& hp = m.hparams;
  if (!m.frontend) {
    log_printf(kErr, "voxtral_realtime run: model has no MelFrontend");
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  int32_t n_audio = 0;
  if (transcribe_status st = encode(s, m, padded_signal(m, pcm, n_samples, delay), dump, n_audio);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // Has to precede the prefill, as every decoder graph reads s.ada_scale, and the scale depends on
  // the delay.
  if (transcribe_status st = compute_ada_scales(s, m, delay); st != TRANSCRIBE_STATUS_OK) return st;
  // The prompt is bos followed by n_left_pad + delay pads. A delay of 6 gives 1 + 32 + 6 = 39
  // tokens.
  std::vector<int32_t> prompt(static_cast<size_t>(1 + m.tokens.n_left_pad + delay), m.tokens.pad_id);
  prompt[0] = m.tokens.bos_id;
  const int32_t P = static_cast<int32_t>(prompt.size());
  // The first output token belongs to position P, so there must be at least P + 1 audio rows.
  if (n_audio <= P) {
    log_printf(kErr, "voxtral_realtime run: prompt %d >= n_audio %d (clip too short)", P, n_audio);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  // Equality is refused too: with a maximum of 100, a clip of 99 audio positions passes and one of
  // 100 does not.
  if (hp.dec_max_positions <= n_audio) {
    log_printf(kErr,
               "voxtral_realtime run: clip needs %d positions > model max %d (dec_max_position, ~2.9 h). See "
               "transcribe_capabilities.max_audio_ms.",
               n_audio + 1, hp.dec_max_positions);
    return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
  }
  // A verify writes up to K rows past the last audio position.
  const int64_t need = int64_t{n_audio} + std::max(K, 1);
  // The cache is kept between runs and only grows, by doubling from 2048. For 3000 audio positions
  // and K = 1, need is 3001 and the size becomes 4096. The old contents need no copying, since the
  // prefill starts from an empty cache.
  if (s.kv.n_ctx < need) {
    int64_t size = 2048;
    while (size < need) size *= 2;
    // Freed before the new one is allocated, so that the two never occupy memory together.
    causal_lm::kv_free(s.kv);
    if (!causal_lm::kv_init(s.kv, m.backend_selection.primary, static_cast<int32_t>(size), hp.dec_n_kv_heads,
                            hp.dec_head_dim, hp.dec_n_layers, s.kv_type == 1 ? 0 : 1)) {
      log_printf(kErr, "voxtral_realtime run: KV cache allocation failed — out of memory.");
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
  }
  const int64_t t0 = ggml_time_us();
  int32_t first = 0;
  if (transcribe_status st = prefill(s, m, prompt, first); st != TRANSCRIBE_STATUS_OK) return st;
  // first goes in here, so both loops append only the tokens after it.
  std::vector<int32_t> out{first};
  // Replaces the prefill graph, but the keys and values it wrote stay in the buffer of s.kv for
  // the loop to use.
  if (transcribe_status st = fresh_graph_ctx(s, 128); st != TRANSCRIBE_STATUS_OK) return st;
  transcribe_status st = K == 0 ? step_mode(s, m, P, n_audio, first, out)
                                : verify_mode(s, m, prompt, n_audio, first, K, out);
  if (st != TRANSCRIBE_STATUS_OK) return st;
  // Covers prefill and token loop; cache growth before it and the dump pass after it are left out.
  s.decode_us = ggml_time_us() - t0;
  if (dump) {
    if (transcribe_status d = teacher_forced_dump(s, m, prompt, out, n_audio); d != TRANSCRIBE_STATUS_OK) return d;
  }
  text = tokens_to_text(m, out);
  // raw_text decodes every token in out, whereas text has control tokens and outer white space
  // removed.
  s.raw_text = m.tokenizer_.decode(out.data(), static_cast<int32_t>(out.size()));
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status run(transcribe_session* base, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  auto* s = static_cast<Session*>(base);
  if (s == nullptr || pcm == nullptr || n_samples < 1 || s->model == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto& m = *static_cast<const Model*>(s->model);
  if (m.backend_selection.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // Lets a caller cancel before any encoding is done.
  if (aborted(*s)) return TRANSCRIBE_STATUS_ABORTED;
  debug::init_dump_dir();
  const bool dump = debug::dump_enabled();
  std::string text;
  if (transcribe_status st =
          run_offline(*s, m, pcm, n_samples, m.hparams.default_delay, dump, speculative_count(params), text);
      st != TRANSCRIBE_STATUS_OK) {
    // Drops raw_text on failure and returns before the result fields below are written.
    s->raw_text.clear();
    return st;
  }
  s->full_text = text;
  s->timestamp_kind = 0;
  s->has_result = true;
  SegmentRecord seg;
  seg.text = text;
  // Uses the caller's sample count, not the padded signal: 48,000 samples at 16,000 Hz end at 3000
  // ms. Widening before the multiplication avoids a 32-bit overflow, which would otherwise come
  // after 2,147,483 samples, and max keeps a zero rate from dividing.
  seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / std::max(1, m.hparams.sample_rate);
  // Replaces segments from earlier runs with a single one spanning the whole clip.
  s->segments.assign(1, std::move(seg));
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::voxtral_realtime
