// Several MOSS utterances: each encoded alone, then every prompt through the
// shared batched decoder (audio_lm::decode_batch), its audio rows where MOSS's
// time markers leave them.
#include <algorithm>
#include <vector>

#include "blocks/audio_lm/driver.hpp"
#include "blocks/batch.hpp"
#include "core/log.hpp"
#include "moss/model.hpp"
#include "moss/prompt.hpp"
#include "moss/run.hpp"
#include "moss/text.hpp"

namespace transcribe::moss {

namespace {

// The lines the batched decoder words for MOSS: a prompt too long for the
// context is refused without one.
const audio_lm::LmWording kWording{.batch_kv_alloc = "moss run_batch: batched KV allocation failed", .who = "moss"};

// One utterance of a batch run one by one, on a session cleared as for a
// single run (the run adds its times up over its windows).
transcribe_status run_alone(transcribe_session* base, const float* pcm, int32_t n_samples,
                            const transcribe_run_params* params) {
  base->reset_results();
  base->mel_us = base->encode_us = base->decode_us = 0;
  return run(base, pcm, n_samples, params);
}

transcribe_status batched(MossSession& s, const MossModel& m, const float* const* pcm, const int32_t* n_samples,
                          int32_t n, const transcribe_run_params* params) {
  const MossHParams& hp = m.hparams;
  const int32_t chunk = causal_lm::prefill_chunk_size();
  std::vector<int32_t> prompt, positions;
  for (int32_t i = 0; i < n; ++i) {
    if (pcm[i] == nullptr || n_samples[i] < 1) continue;
    build_prompt(hp, audio_token_count(n_samples[i], hp), prompt, positions);
    if (static_cast<int32_t>(prompt.size()) > chunk) {
      log_printf(TRANSCRIBE_LOG_LEVEL_DEBUG,
                 "moss run_batch: utterance %d needs %zu prompt tokens (> %d) — running the batch serially so "
                 "prefill can chunk",
                 i, prompt.size(), chunk);
      return run_utterances_one_by_one(s, pcm, n_samples, n, params, &run_alone);
    }
  }
  std::vector<int32_t> frames(n_samples, n_samples + n);
  for (int32_t i = 0; i < n; ++i)
    if (pcm[i] == nullptr) frames[static_cast<size_t>(i)] = 0;
  std::vector<audio_lm::LmItem> items;
  int64_t mel_us = 0, enc_us = 0;
  int32_t E = 0;
  const auto encode_one = [&](int32_t i, audio_lm::LmItem& x) {
    if (transcribe_status st = encode(s, m, pcm[i], n_samples[i], x.audio, x.n_audio, &mel_us, &enc_us);
        st != TRANSCRIBE_STATUS_OK) {
      x.status = st;
      return false;
    }
    build_prompt(hp, x.n_audio, x.prompt, x.audio_at);
    E = std::max(E, x.n_audio);
    return true;
  };
  if (transcribe_status st = audio_lm::encode_items(s, frames, items, encode_one); st != TRANSCRIBE_STATUS_OK)
    return st;
  if (transcribe_status st = ensure_scheduler(s, m); st != TRANSCRIBE_STATUS_OK) return st;
  audio_lm::LmSession ls = audio_lm::lm_session_of(s);
  audio_lm::LmModel lm = audio_lm::lm_model_of(m);
  lm.reserve = kReserve;
  lm.budget = generation_budget(E);
  audio_lm::LmBatchStats stats;
  return audio_lm::answer_items(
      ls, lm, items, 0, kWording, mel_us, enc_us,
      [&](UtteranceResult& r, int32_t i, std::vector<int32_t> generated) {
        r.raw_text = audio_lm::answer_text(m.tokenizer_, hp.eos_id, std::move(generated));
        TranscriptResult t =
            make_transcript(r.raw_text, static_cast<int64_t>(n_samples[i]) * 1000 / hp.sample_rate, params);
        r.full_text = std::move(t.full_text);
        r.segments = std::move(t.segments);
        r.speaker_segments = std::move(t.speakers);
        r.timestamp_kind = t.timestamp_kind;
        r.has_result = true;
      },
      stats);
}

}  // namespace

transcribe_status run_batch(transcribe_session* base, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params) {
  return run_batch_entry<MossSession, MossModel>(
      base, pcm, n_samples, n, params,
      {.ready = [](const MossModel& m) { return !m.backend_selection.backends.empty() && m.frontend.has_value(); },
       .run = &run_alone,
       .batched = &batched});
}

}  // namespace transcribe::moss
