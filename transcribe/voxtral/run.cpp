// Voxtral runs: the audio rows in place of the prompt's placeholders,
// answered by the shared causal-LM decoder, singly or in batches.
#include <algorithm>
#include <string>
#include <vector>

#include "blocks/batch.hpp"
#include "blocks/dump.hpp"
#include "core/log.hpp"
#include "voxtral/run.hpp"

namespace transcribe::voxtral {

// The shared decoder fills in these formats, so the number, order and types of the conversions in
// each text must stay as they are.
const audio_lm::LmWording kWording = {
    .too_long = "voxtral run: input too long — %d audio tokens + %d prompt exceed the %d-token context (need %d incl. "
                "generation reserve). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it into "
                "segments.",
    .kv_alloc = "voxtral run: KV cache allocation failed (grow to n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — "
                "out of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
    .prefill_ctx = "voxtral run: ggml_init (prefill) failed — out of memory.",
    .prefill_alloc = "voxtral run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                     "transcribe_session_params.n_ctx or shorten the audio.",
    .prefill_compute = "voxtral run: prefill compute failed (%d)",
    .step_ctx = "voxtral run: ggml_init (step) failed — out of memory.",
    .step_alloc = "voxtral run: step graph allocation failed — out of memory. Lower transcribe_session_params.n_ctx or "
                  "shorten the audio.",
    .step_compute = "voxtral run: step compute failed (%d)",
    .truncated = "voxtral run: output truncated at %d tokens — decode reached the generation budget before "
                 "end-of-stream; the transcript may be incomplete.",
    .batch_too_long = "voxtral run_batch: utterance %d too long — %d audio tokens + %d prompt exceed the %d-token "
                      "context (need %d incl. generation reserve).",
    .batch_kv_alloc = "voxtral run_batch: batched KV allocation failed (n_ctx=%d, n_batch=%d)",
    .chunk_dump = "voxtral run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped "
                  "(per-chunk hidden states have no single-shot counterpart)",
    .who = "voxtral",
    .dumps = {.block_first = {"dec.block.%d.out", "dec.block.0"},
              .block_mid = {"dec.block.%d.out", "dec.block.mid"},
              .block_last = {"dec.block.%d.out", "dec.block.last"},
              .gen8 = {"dec.logits_raw.gen8", "dec.step"}},
};

audio_lm::LmSession lm_session(VoxtralSession& s) {
  return audio_lm::lm_session_of(s);
}

// Completes the shared view of the model with this run's limits. The budget is at least kReserve
// and, once n_audio exceeds that, grows by one token per audio row, so long audio may have a
// longer answer.
audio_lm::LmModel lm_model(const VoxtralModel& m, int32_t n_audio) {
  audio_lm::LmModel lm = audio_lm::lm_model_of(m);
  lm.reserve = kReserve;
  lm.budget = std::max(kReserve, n_audio);
  lm.prefill_chunk = causal_lm::prefill_chunk_size();
  return lm;
}

namespace {

// Raw text, the trimmed full text and one segment over the utterance.
void fill_result(std::string raw, int64_t audio_ms, std::string& raw_out, std::string& full,
                 std::vector<SegmentRecord>& segments) {
  full = raw;
  const size_t b = full.find_first_not_of(" \t\n\v\f\r");
  // For "  hi \n", b is 2 and the last kept index is 3, so the length is 3 - 2 + 1 = 2. Text of
  // nothing but white space must be caught first, since substr would throw on npos.
  full = b == std::string::npos ? std::string() : full.substr(b, full.find_last_not_of(" \t\n\v\f\r") - b + 1);
  // Moved only now, after full has taken its copy.
  raw_out = std::move(raw);
  SegmentRecord seg;
  seg.text = full;
  seg.t1_ms = audio_ms;
  // Replaces segments left from an earlier run. There is one segment even when the text is empty.
  segments.assign(1, std::move(seg));
}

// Takes the ids by value so that callers can move them in; the end-of-sequence id is passed along
// with them.
std::string decoded(const VoxtralModel& m, std::vector<int32_t> ids) {
  return audio_lm::answer_text(m.tokenizer_, m.hparams.eos_id, std::move(ids));
}

}  // namespace

// Encodes the audio, builds a prompt with as many placeholders as there are audio rows, decodes,
// and stores the text in the session. The result fields are written only after decoding, so an
// early return leaves them as they were.
transcribe_status run(transcribe_session* base, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  auto* s = static_cast<VoxtralSession*>(base);
  // The session pointer is tested first because the model is reached through it.
  if (s == nullptr || pcm == nullptr || n_samples < 1 || s->model == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto& m = *static_cast<const VoxtralModel*>(s->model);
  if (m.backend_selection.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // Catches a request made before any work has started; encode asks again before each window.
  if (s->abort_callback != nullptr && s->abort_callback(s->abort_user_data)) {
    s->was_aborted = true;
    return TRANSCRIBE_STATUS_ABORTED;
  }
  debug::init_dump_dir();
  // encode dereferences the front end without a test of its own.
  if (!m.frontend) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "voxtral run: model has no MelFrontend");
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  int32_t n_audio = 0;
  if (transcribe_status st = encode(*s, m, pcm, n_samples, s->enc_out, n_audio, &s->mel_us, &s->encode_us);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  std::vector<int32_t> prompt;
  int32_t prefix = 0;
  // Has to follow encode, which determines n_audio; prompt and audio rows must agree in number.
  if (transcribe_status st = build_run_prompt(m, params, n_audio, prompt, prefix); st != TRANSCRIBE_STATUS_OK)
    return st;
  const int64_t t0 = ggml_time_us();
  audio_lm::LmSession ls = lm_session(*s);
  std::vector<int32_t> generated;
  const transcribe_status st =
      audio_lm::decode_one(ls, lm_model(m, n_audio), prompt, s->enc_out, n_audio, prefix, kWording, generated);
  // Added before the status is examined, so the time of a failed decode counts too.
  s->decode_us += ggml_time_us() - t0;
  // Truncated output is still a result: the text is stored below and the status is returned with
  // it.
  if (st != TRANSCRIBE_STATUS_OK && st != TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) return st;
  // The product needs 64 bits: in 32 bits it would overflow beyond 2147483 samples, about 134
  // seconds at 16 kHz.
  fill_result(decoded(m, std::move(generated)), static_cast<int64_t>(n_samples) * 1000 / m.hparams.sample_rate,
              s->raw_text, s->full_text, s->segments);
  s->timestamp_kind = 0;
  s->has_result = true;
  return st;
}

namespace {

// Encodes all chunks together and decodes all utterances together, but hands the whole batch to
// the single run if one utterance is too long. A bad utterance is marked in its own item; a
// failure of the shared encoder or decoder ends the batch.
transcribe_status batched(VoxtralSession& s, const VoxtralModel& m, const float* const* pcm, const int32_t* n_samples,
                          int32_t n, const transcribe_run_params* params) {
  // Audio that alone needs more than one prefill chunk is only prefilled by the single run.
  const int32_t chunk = causal_lm::prefill_chunk_size();
  for (int32_t i = 0; i < n; ++i) {
    if (pcm[i] == nullptr || n_samples[i] < 1) continue;
    const Windows g = window_geometry(m.hparams, n_samples[i]);
    // Counts only the audio, so it is a lower bound on the prompt length.
    const int64_t tokens = int64_t{g.count} * g.tokens;
    // Equality still goes through the batch, and a single utterance above the chunk size is enough
    // to send all of them to the serial path.
    if (g.tokens > 0 && tokens > chunk) {
      log_printf(TRANSCRIBE_LOG_LEVEL_DEBUG,
                 "voxtral run_batch: utterance %d needs >= %lld prompt tokens (> %d) — running the batch serially so "
                 "prefill can chunk",
                 i, static_cast<long long>(tokens), chunk);
      return run_utterances_one_by_one(s, pcm, n_samples, n, params, &run);
    }
  }
  std::vector<std::vector<float>> audio;
  std::vector<int32_t> chunks;
  int64_t mel_us = 0, enc_us = 0;
  if (transcribe_status st = encode_batch(s, m, pcm, n_samples, n, audio, chunks, mel_us, enc_us);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  std::vector<audio_lm::LmItem> items(static_cast<size_t>(n));
  // open_prompt sets the same prefix for every utterance, so one value serves the whole batch, and
  // the initial 3 holds even if no prompt gets built.
  int32_t prefix = 3, A_max = 0;
  const int32_t A = window_geometry(m.hparams, 1).tokens;
  for (int32_t i = 0; i < n; ++i) {
    audio_lm::LmItem& x = items[static_cast<size_t>(i)];
    // No usable audio: the item keeps its defaults and is not marked valid, but it stays in place
    // so that indices still match the input.
    if (chunks[static_cast<size_t>(i)] < 1) continue;
    // The rows are moved out, so audio[i] must not be read after this.
    x.audio = std::move(audio[static_cast<size_t>(i)]);
    x.n_audio = chunks[static_cast<size_t>(i)] * A;
    // A prompt failure is recorded for this utterance alone and the others continue.
    if (transcribe_status st = build_run_prompt(m, params, x.n_audio, x.prompt, prefix); st != TRANSCRIBE_STATUS_OK) {
      x.status = st;
      continue;
    }
    x.valid = 1;
    // The longest valid audio sets the token budget that lm_model gives to the whole batch.
    A_max = std::max(A_max, x.n_audio);
  }
  // Asked for again because encode_batch returns early, without a scheduler, when no utterance has
  // any chunks.
  if (transcribe_status st = ensure_scheduler(s, m); st != TRANSCRIBE_STATUS_OK) return st;
  audio_lm::LmSession ls = lm_session(s);
  audio_lm::LmBatchStats stats;
  if (transcribe_status st = audio_lm::decode_batch(ls, lm_model(m, A_max), items, prefix, kWording, stats);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // Turns each item into an utterance result. The callback gets the item's index, which is also
  // the index into n_samples, and that gives the duration of that utterance.
  audio_lm::push_batch_results(s, items, mel_us, enc_us, stats.prefill_us + stats.loop_us,
                               [&](UtteranceResult& r, int32_t i, std::vector<int32_t> generated) {
                                 fill_result(decoded(m, std::move(generated)),
                                             static_cast<int64_t>(n_samples[i]) * 1000 / m.hparams.sample_rate,
                                             r.raw_text, r.full_text, r.segments);
                                 r.has_result = true;
                               });
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* base, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params) {
  // The shared entry is given two conditions and two ways to run. ready asks for the same backends
  // and front end that run insists on, as batched does not test them itself.
  return run_batch_entry<VoxtralSession, VoxtralModel>(
      base, pcm, n_samples, n, params,
      {.ready = [](const VoxtralModel& m) { return !m.backend_selection.backends.empty() && m.frontend.has_value(); },
       // The batched encoder needs flash attention as the decoder does.
       .flash = [](const VoxtralSession& s) { return s.flash_dec && s.flash_enc; },
       .run = &run,
       .batched = &batched});
}

}  // namespace transcribe::voxtral
