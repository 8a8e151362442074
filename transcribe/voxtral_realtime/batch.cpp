// The batched run: front ends one after another, then one encoder graph, one
// prefill and one step graph advancing every utterance a token per compute.
#include <algorithm>
#include <cmath>

#include "blocks/batch.hpp"
#include "blocks/dump.hpp"
#include "core/log.hpp"
#include "voxtral_realtime/batch.hpp"

namespace transcribe::voxtral_realtime {

namespace {

// Transcribes n utterances together, sharing the session's scheduler, compute context, batched KV
// cache and batch_results. batched() computes the mel spectrograms, encodes them padded to the
// longest, turns away utterances with too few or too many audio tokens, prefills one prompt for
// all and then steps until each is done. An utterance that fails its own checks keeps its slot in
// the tensors, so index b means the same utterance everywhere and results come out in input order.
// A failed graph, allocation or compute ends the whole batch instead.
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;
constexpr auto kFail = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
// In the attention masks zero marks a visible cache row and minus infinity a hidden one, as the
// mask is added to the scores before the softmax.
const ggml_fp16_t kZero = ggml_fp32_to_fp16(0.0f);

// State of one utterance from spectrogram to tokens. status is what gets reported when the
// utterance yields no text, so its default covers a rejection without a more specific reason; a
// transcribed item is reported as OK whatever status holds.
struct Item {
  bool valid = true;
  transcribe_status status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  std::vector<float> mel;  // bin-major
  int32_t frames = 0;
  int32_t n_audio = 0;
  std::vector<float> audio;  // n_audio rows of Hd
  // last is the newest token, fed back as the next input. pos is the position of that input, used
  // both as its KV cache row and as the index of the audio row added to it.
  int32_t last = 0, pos = 0;
  std::vector<int32_t> generated;
};

// Without a callback the run cannot be aborted. The flag on the session records the abort beyond
// the returned status.
bool aborted(Session& s) {
  if (s.abort_callback == nullptr || !s.abort_callback(s.abort_user_data)) return false;
  s.was_aborted = true;
  return true;
}

// For a batch in which no utterance can go on: each still gets a result, so the caller finds n of
// them.
void push_status_results(Session& s, const std::vector<Item>& items) {
  for (const Item& it : items) {
    UtteranceResult r;
    r.status = it.status;
    s.batch_results.push_back(std::move(r));
  }
}

// Runs the encoder over n spectrograms and gives each valid item its own rows of the projected
// output. F must be at least the largest frame count among the valid items, since the copy below
// writes it.frames rows into a slot of F; the rest of the slot stays zero.
transcribe_status encode_batch(Session& s, const Model& m, std::vector<Item>& items, int32_t F) {
  const HParams& hp = m.hparams;
  const int32_t n = static_cast<int32_t>(items.size()), M = hp.enc_num_mel_bins, Hd = hp.dec_hidden;
  if (transcribe_status st = fresh_graph_ctx(s, 64); st != TRANSCRIBE_STATUS_OK) return st;
  BatchedEncoderGraph g = build_batched_encoder_graph(s.compute_ctx, m.weights, hp, F, n, s.flash_enc);
  if (g.graph == nullptr || g.proj_out == nullptr) return kFail;
  if (transcribe_status st =
          alloc_graph(s, m, g.graph, "voxtral_realtime run_batch: encoder graph allocation failed — out of memory.");
      st != TRANSCRIBE_STATUS_OK)
    return st;
  std::vector<float> mel(static_cast<size_t>(n) * F * M, 0.0f);
  for (int32_t b = 0; b < n; ++b) {
    const Item& it = items[static_cast<size_t>(b)];
    if (!it.valid) continue;
    // Turns bin-major into frame-major. With M = 128, F = 300 and 200 frames, bin 5 of frame 3 in
    // utterance 1 moves from 5 * 200 + 3 = 1003 to (1 * 300 + 3) * 128 + 5 = 38789.
    for (int32_t t = 0; t < it.frames; ++t)
      for (int32_t k = 0; k < M; ++k)
        mel[(static_cast<size_t>(b) * F + t) * M + k] = it.mel[static_cast<size_t>(k) * it.frames + t];
  }
  upload(g.mel_in, mel.data(), mel.size());
  // Positions and mask have no batch dimension, so they cannot tell a short utterance from a long
  // one. The rows that come from padding are cut off after the compute instead.
  upload_window_inputs(g.positions, g.mask, g.T_enc, hp.enc_window);
  if (transcribe_status st = compute_graph(s, g.graph, "voxtral_realtime run_batch: encoder compute failed");
      st != TRANSCRIBE_STATUS_OK)
    return st;
  std::vector<float> out(static_cast<size_t>(n) * g.N_tok * Hd);
  ggml_backend_tensor_get(g.proj_out, out.data(), 0, out.size() * sizeof(float));
  for (int32_t b = 0; b < n; ++b) {
    Item& it = items[static_cast<size_t>(b)];
    if (!it.valid) continue;
    // Counted from the utterance's own frames, not from F, which is what drops the padding. The
    // division rounds down: 11 stem frames at a downsampling of 4 give 2 tokens, and 3 give none,
    // which makes the item invalid.
    const int32_t a = stem_frames(it.frames) / hp.proj_downsample;
    if (a < 1) {
      it.valid = false;
      continue;
    }
    it.n_audio = std::min(a, g.N_tok);
    const float* from = out.data() + static_cast<size_t>(b) * g.N_tok * Hd;
    it.audio.assign(from, from + static_cast<size_t>(it.n_audio) * Hd);
  }
  return TRANSCRIBE_STATUS_OK;
}

// Runs the T prompt positions of all n sequences through the decoder, filling the batched KV
// cache, and takes each one's first token from the last prompt position. The cache must be
// allocated for n sequences and s.ada_scale computed beforehand. Invalid items run along with zero
// audio and their token is not added to generated.
transcribe_status prefill_batch(Session& s, const Model& m, std::vector<Item>& items, int32_t T) {
  const HParams& hp = m.hparams;
  const int32_t n = static_cast<int32_t>(items.size()), Hd = hp.dec_hidden;
  if (transcribe_status st = fresh_graph_ctx(s, 64); st != TRANSCRIBE_STATUS_OK) return st;
  BatchedPrefillGraph g =
      build_batched_prefill_graph(s.compute_ctx, m.weights, hp, s.kv_batched, s.ada_scale, T, n, s.flash_dec);
  if (g.graph == nullptr || g.argmax == nullptr) return kFail;
  if (transcribe_status st =
          alloc_graph(s, m, g.graph, "voxtral_realtime run_batch: prefill graph allocation failed — out of memory.");
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // The prompt is the start token followed by T - 1 pad tokens, the same for each sequence; the
  // sequences differ only in the audio added to the embeddings. last holds the index of the final
  // prompt position, T - 1.
  std::vector<int32_t> prompt(static_cast<size_t>(T), m.tokens.pad_id), ids, pos(static_cast<size_t>(T)),
      last(static_cast<size_t>(n), T - 1);
  prompt[0] = m.tokens.bos_id;
  std::vector<float> audio(static_cast<size_t>(n) * T * Hd, 0.0f);
  std::vector<int64_t> rows;
  for (int32_t b = 0; b < n; ++b) {
    const Item& it = items[static_cast<size_t>(b)];
    ids.insert(ids.end(), prompt.begin(), prompt.end());
    for (int32_t t = 0; t < T; ++t) rows.push_back(t);
    // Copying T rows needs no length check here because batched() leaves an item valid only if
    // n_audio > T.
    if (it.valid)
      std::copy_n(it.audio.begin(), static_cast<size_t>(T) * Hd, audio.begin() + static_cast<ptrdiff_t>(b) * T * Hd);
  }
  for (int32_t t = 0; t < T; ++t) pos[static_cast<size_t>(t)] = t;
  std::vector<ggml_fp16_t> mask;
  fill_window_mask(mask, T, hp.dec_window);
  upload(g.input_ids, ids.data(), ids.size());
  upload(g.audio_in, audio.data(), audio.size());
  upload(g.positions, pos.data(), pos.size());
  upload(g.mask, mask.data(), mask.size());
  upload(g.rows, rows.data(), rows.size());
  upload(g.last_idx, last.data(), last.size());
  if (transcribe_status st = compute_graph(s, g.graph, "voxtral_realtime run_batch: prefill compute failed");
      st != TRANSCRIBE_STATUS_OK)
    return st;
  std::vector<int32_t> best(static_cast<size_t>(n));
  ggml_backend_tensor_get(g.argmax, best.data(), 0, best.size() * sizeof(int32_t));
  for (int32_t b = 0; b < n; ++b) {
    Item& it = items[static_cast<size_t>(b)];
    it.last = best[static_cast<size_t>(b)];
    if (it.valid) it.generated.push_back(it.last);
  }
  return TRANSCRIBE_STATUS_OK;
}

// Every admitted sequence takes one token per compute until it chose the end
// of the sequence or consumed its audio tokens.
transcribe_status run_batched_steps(Session& s, const BatchedStepGraph& g, std::vector<Item>& items, int32_t max_n_kv,
                                    int32_t eos, int32_t Hd, int32_t window) {
  const int32_t n = static_cast<int32_t>(items.size());
  std::vector<uint8_t> done(static_cast<size_t>(n), 1);
  // Row b covers the max_n_kv cache rows of sequence b and starts out hidden. The loop below opens
  // the window that ends at pos, the current input included: pos = 40 and a window of 16 open rows
  // 25 to 40.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(n) * max_n_kv, ggml_fp32_to_fp16(-INFINITY));
  // A sequence can be finished before the first step: with pos = 39 and n_audio = 40 the prefill's
  // token is its only one.
  for (int32_t b = 0; b < n; ++b) {
    const Item& it = items[static_cast<size_t>(b)];
    if (!it.valid) continue;
    // As the single run: the last token decoded is the last audio position's.
    done[static_cast<size_t>(b)] = it.last == eos || it.n_audio <= it.pos + 1;
    // Within the decoder window, as the single run.
    for (int32_t j = std::max(0, it.pos - window + 1); it.pos >= 0 && j <= std::min(it.pos, max_n_kv - 1); ++j)
      mask[static_cast<size_t>(b) * max_n_kv + j] = kZero;
  }
  std::vector<int32_t> ids(static_cast<size_t>(n)), pos(static_cast<size_t>(n)), best(static_cast<size_t>(n));
  std::vector<int64_t> rows(static_cast<size_t>(n));
  std::vector<float> audio(static_cast<size_t>(n) * Hd);
  for (;;) {
    // Polled once per token, before the compute. An abort discards the tokens gathered so far,
    // since batched() returns before it pushes results.
    if (aborted(s)) return TRANSCRIBE_STATUS_ABORTED;
    // The graph has a fixed batch size, so finished and invalid sequences stay in it. They repeat
    // the same token at a frozen pos, and their output is ignored below.
    for (int32_t b = 0; b < n; ++b) {
      const Item& it = items[static_cast<size_t>(b)];
      ids[static_cast<size_t>(b)] = it.last;
      pos[static_cast<size_t>(b)] = it.pos;
      rows[static_cast<size_t>(b)] = it.pos;
      float* row = audio.data() + static_cast<size_t>(b) * Hd;
      if (!it.valid)
        std::fill(row, row + Hd, 0.0f);
      else
        std::copy_n(it.audio.data() + static_cast<size_t>(std::min(it.pos, it.n_audio - 1)) * Hd, Hd, row);
    }
    upload(g.input_ids, ids.data(), ids.size());
    upload(g.audio_in, audio.data(), audio.size());
    upload(g.positions, pos.data(), pos.size());
    upload(g.rows, rows.data(), rows.size());
    upload(g.mask, mask.data(), mask.size());
    if (transcribe_status st = compute_graph(s, g.graph, "voxtral_realtime run_batch: step compute failed");
        st != TRANSCRIBE_STATUS_OK)
      return st;
    ggml_backend_tensor_get(g.argmax, best.data(), 0, best.size() * sizeof(int32_t));
    bool active = false;
    for (int32_t b = 0; b < n; ++b) {
      Item& it = items[static_cast<size_t>(b)];
      if (!it.valid || done[static_cast<size_t>(b)]) continue;
      // The token chosen at pos becomes the input at pos + 1, so both move together. The end token
      // closes the sequence without being added to generated.
      it.last = best[static_cast<size_t>(b)];
      it.pos += 1;
      if (it.last != eos) {
        it.generated.push_back(it.last);
        // With a prompt of 39 and n_audio = 50, steps run at positions 39 to 48 and add 10 tokens
        // to the prefill's one, unless the end token comes first.
        if (it.pos + 1 < it.n_audio) {
          // Slides the window by one row. With a window of 16, moving to pos 41 opens row 41 and
          // hides row 25, leaving 26 to 41 visible.
          if (it.pos < max_n_kv) mask[static_cast<size_t>(b) * max_n_kv + it.pos] = kZero;
          if (it.pos - window >= 0 && it.pos - window < max_n_kv)
            mask[static_cast<size_t>(b) * max_n_kv + it.pos - window] = ggml_fp32_to_fp16(-INFINITY);
          active = true;
          continue;
        }
      }
      done[static_cast<size_t>(b)] = 1;
    }
    // active is set only by a sequence that has a further step to take, so the loop ends after the
    // compute that finishes the last one.
    if (!active) return TRANSCRIBE_STATUS_OK;
  }
}

// Pushes one result per utterance when it returns OK and none when it returns an error. The run
// parameters are not used.
transcribe_status batched(Session& s, const Model& m, const float* const* pcm, const int32_t* n_samples, int32_t n,
                          const transcribe_run_params* /*params*/) {
  const HParams& hp = m.hparams;
  // The same delay D goes into the signal padding, the ada scales and the prompt length. The three
  // must agree, or the audio rows would not line up with the delay the decoder is conditioned on.
  const int32_t D = hp.default_delay, Hd = hp.dec_hidden;
  std::vector<Item> items(static_cast<size_t>(n));
  const int64_t t0 = ggml_time_us();
  int32_t F = 0;
  for (int32_t i = 0; i < n; ++i) {
    Item& it = items[static_cast<size_t>(i)];
    if (pcm[i] == nullptr || n_samples[i] <= 0) {
      it.valid = false;
      continue;
    }
    const std::vector<float> signal = padded_signal(m, pcm[i], n_samples[i], D);
    int32_t bins = 0;
    // encode_batch indexes the spectrogram with the model's bin count, so a front end that returns
    // another count must not get through. A failure here costs only this utterance, and F grows
    // from accepted ones alone.
    if (m.frontend->compute(signal.data(), signal.size(), it.mel, bins, it.frames, s.n_threads) !=
            TRANSCRIBE_STATUS_OK ||
        bins != hp.enc_num_mel_bins) {
      it.valid = false;
      continue;
    }
    F = std::max(F, it.frames);
  }
  const int64_t t1 = ggml_time_us();
  // The encoder builder refuses fewer than 5 frames, so there is nothing to run if no utterance
  // reaches that many.
  if (F < 5) {
    push_status_results(s, items);
    return TRANSCRIBE_STATUS_OK;
  }
  if (ensure_scheduler(s, m) != TRANSCRIBE_STATUS_OK) return kFail;
  const int64_t t2 = ggml_time_us();
  if (transcribe_status st = encode_batch(s, m, items, F); st != TRANSCRIBE_STATUS_OK) return st;
  const int64_t t3 = ggml_time_us();
  // The prefill and step graphs take s.ada_scale, so it has to be filled before either is built.
  if (compute_ada_scales(s, m, D) != TRANSCRIBE_STATUS_OK) return kFail;
  // The prompt covers the start token, the left padding and the delay: a left padding of 32 and a
  // delay of 6 would give T = 39.
  const int32_t T = m.tokens.n_left_pad + D + 1, Pmax = hp.dec_max_positions;
  int32_t longest = 0, admitted = 0;
  for (int32_t i = 0; i < n; ++i) {
    Item& it = items[static_cast<size_t>(i)];
    if (!it.valid) continue;
    // At least T + 1 audio tokens are needed. An utterance turned away here keeps its default
    // status, while one over the position cap gets its own.
    if (it.n_audio <= T) {
      it.valid = false;
    } else if (Pmax >= 1 && it.n_audio >= Pmax) {
      log_printf(kErr,
                 "voxtral_realtime run_batch: utterance %d input too long — %d audio tokens exceed the model's "
                 "%d-token absolute position cap (dec_max_position, ~2.9 h). Shorten the audio. See "
                 "transcribe_capabilities.max_audio_ms.",
                 i, it.n_audio, Pmax);
      it.valid = false;
      it.status = TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
    } else {
      longest = std::max(longest, it.n_audio);
      ++admitted;
    }
  }
  // longest counts admitted utterances only and stays 0 when there are none.
  if (longest <= T) {
    push_status_results(s, items);
    return TRANSCRIBE_STATUS_OK;
  }
  // Capacity doubles until it exceeds longest, so batches of similar length can reuse one cache:
  // 1500 tokens give 2048, and so do exactly 1024. Capping it at Pmax still leaves room, because
  // utterances of Pmax tokens or more were turned away above.
  int32_t C = 1024;
  while (C <= longest) C *= 2;
  if (Pmax >= 1 && Pmax < C) C = Pmax;
  longest = std::min(longest, C);
  // A longer cache than needed is kept, but the number of sequences has to match exactly, as the
  // graph builders require.
  if (s.kv_batched.k == nullptr || s.kv_batched_n_seq != n || s.kv_batched_n_ctx < C) {
    causal_lm::kv_free(s.kv_batched);
    // Reset before the allocation so that a failed one leaves no old sizes behind.
    s.kv_batched_n_seq = s.kv_batched_n_ctx = 0;
    if (!causal_lm::kv_init_batched(s.kv_batched, m.backend_selection.primary, C, hp.dec_n_kv_heads, hp.dec_head_dim,
                                    hp.dec_n_layers, n, s.kv_type == 1 ? 0 : 1)) {
      log_printf(kErr, "voxtral_realtime run_batch: batched KV cache allocation failed — out of memory.");
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    s.kv_batched_n_seq = n;
    s.kv_batched_n_ctx = C;
  }
  // A reused cache still holds keys and values of the previous batch.
  ggml_backend_buffer_clear(s.kv_batched.buffer.get(), 0);
  // T is the first position after the prompt. Invalid items get it too, since they are stepped
  // along and need a cache row within range.
  for (Item& it : items) {
    it.last = 0;
    it.pos = T;
  }
  const int64_t t4 = ggml_time_us();
  if (transcribe_status st = prefill_batch(s, m, items, T); st != TRANSCRIBE_STATUS_OK) return st;
  // Renewing the context drops the prefill graph. What the steps need from it is already in the KV
  // cache and in items.
  if (transcribe_status st = fresh_graph_ctx(s, 32); st != TRANSCRIBE_STATUS_OK) return st;
  // The attended span is longest, not the cache capacity C, so a step does not pay for rows that
  // no utterance reaches.
  BatchedStepGraph g = build_batched_step_graph(s.compute_ctx, m.weights, hp, s.kv_batched, s.ada_scale,
                                                longest, n, s.flash_dec);
  if (g.graph == nullptr || g.argmax == nullptr) return kFail;
  if (transcribe_status st =
          alloc_graph(s, m, g.graph, "voxtral_realtime run_batch: step graph allocation failed — out of memory.");
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (transcribe_status st = run_batched_steps(s, g, items, longest, hp.eos_id, Hd, hp.dec_window);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // Times are shared out evenly, not measured per utterance: 600 ms of decoding for 3 admitted
  // utterances is reported as 200 ms each. The decode time includes the prefill.
  const int64_t t5 = ggml_time_us(), k = std::max(1, admitted);
  for (int32_t i = 0; i < n; ++i) {
    const Item& it = items[static_cast<size_t>(i)];
    UtteranceResult r;
    r.status = it.status;
    if (it.valid) {
      r.full_text = tokens_to_text(m, it.generated);
      r.raw_text = m.tokenizer_.decode(it.generated.data(), static_cast<int32_t>(it.generated.size()));
      r.has_result = true;
      r.status = TRANSCRIBE_STATUS_OK;
      SegmentRecord seg;
      seg.text = r.full_text;
      // One segment spans the whole utterance, and its end comes from the caller's sample count,
      // without the padding: 48000 samples at 16000 Hz give 3000 ms. The cast comes first because
      // the product with 1000 would overflow 32 bits beyond 2147483 samples, about 134 s at that
      // rate.
      seg.t1_ms = static_cast<int64_t>(n_samples[i]) * 1000 / std::max(1, hp.sample_rate);
      r.segments.push_back(std::move(seg));
      r.mel_us = (t1 - t0) / k;
      r.encode_us = (t3 - t2) / k;
      r.decode_us = (t5 - t4) / k;
    }
    s.batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Supplies the shared batch entry with a readiness test, the single run and the batched path. The
// test asks for a front end because batched() uses m.frontend without checking it.
transcribe_status run_batch(transcribe_session* base, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params) {
  return run_batch_entry<Session, Model>(
      base, pcm, n_samples, n, params,
      {.ready = [](const Model& m) { return !m.backend_selection.backends.empty() && m.frontend.has_value(); },
       .run = &run,
       .batched = &batched});
}

}  // namespace transcribe::voxtral_realtime
