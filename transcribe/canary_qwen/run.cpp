// Canary-Qwen runs: the FastConformer encoder and its projection, then the
// fixed chat prompt answered by the shared causal-LM decoder driver.
#include <algorithm>
#include <vector>

#include "blocks/audio_lm/driver.hpp"
#include "blocks/batch.hpp"
#include "blocks/dump.hpp"
#include "canary_qwen/model.hpp"
#include "core/backend.hpp"
#include "core/log.hpp"

namespace transcribe::canary_qwen {

namespace {

// Printf-style messages and tensor dump names handed to the shared decoder by both the single and
// the batched run. The conversions in a message must match the arguments passed for it in number,
// order and type: too_long, for instance, takes four integers, namely audio tokens, prompt tokens,
// context size and size needed. Moving or adding a conversion here alone breaks that match.
const audio_lm::LmWording kLines{
    .too_long = "canary_qwen run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it "
                "into segments.",
    .kv_alloc = "canary_qwen run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out "
                "of memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
    .prefill_ctx = "canary_qwen run: prefill compute context allocation failed — out of memory.",
    .prefill_alloc = "canary_qwen run: prefill graph allocation failed (T_prompt=%d) — out of memory. Lower "
                     "transcribe_session_params.n_ctx or shorten the audio.",
    .prefill_compute = "canary_qwen run: prefill compute failed (%d)",
    .step_ctx = "canary_qwen step: compute context allocation failed — out of memory.",
    .step_alloc = "canary_qwen step: decode graph allocation failed — out of memory. Lower "
                  "transcribe_session_params.n_ctx or shorten the audio.",
    .step_compute = "canary_qwen run: step compute failed (%d)",
    .truncated = "canary_qwen run: output truncated at %d tokens — decode reached the generation budget before "
                 "end-of-stream; the transcript may be incomplete.",
    .batch_too_long = "canary_qwen run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room "
                      "for output within the %d-token context (need %d). Shorten the audio (see "
                      "transcribe_capabilities.max_audio_ms) or split it.",
    .batch_kv_alloc = "canary_qwen run_batch: batched KV cache allocation failed (n_ctx=%d x %d utterances) — out of "
                      "memory. Lower transcribe_session_params.n_ctx or the batch size.",
    .dumps = {.token_emb = {},
              .audio_injected = {"dec.audio_injected", "decoder.audio_injected"},
              .block_first = {"dec.block.%d.out", "decoder.block0"},
              .block_mid = {"dec.block.%d.out", "decoder.block_mid"},
              .block_last = {"dec.block.%d.out", "decoder.block_last"},
              .before_head = {"dec.out_before_head", "decoder.out_before_head"},
              .logits = {"dec.logits_raw.gen0", "decoder.logits.gen0"},
              .gen8 = {"dec.logits_raw.gen8", "decoder.logits.gen8"}},
};

// Groups the session's decoder state for the shared driver. The initialisers are positional, so
// their order must follow LmSession's declaration. The caches come from s.lm, not from the
// encoder-decoder's own kv.
audio_lm::LmSession lm_session(CanaryQwenSession& s) {
  return audio_lm::LmSession{&s,          s.graph, s.sched, s.lm.kv, s.lm.kv_batched, s.lm.kv_batched_n_seq,
                              s.lm.kv_batched_n_ctx, s.decoder_flash};
}

audio_lm::LmModel lm_model(const CanaryQwenModel& m) {
  return audio_lm::LmModel{m.lm, m.lm_hp, m.selection.primary};
}

// Lays out the chat prompt as the fixed prefix, one locator token per audio embedding, then the
// fixed suffix. With a prefix of 10, 50 audio embeddings and a suffix of 5 it has 65 tokens, and
// positions 10 to 59 stand for audio. Both callers pass the prefix length on as the place where
// the audio starts, so nothing may be inserted between the two. n_audio must not be negative,
// since the cast would turn it into a huge count.
std::vector<int32_t> prompt_for(const CanaryQwenModel& m, int32_t n_audio) {
  std::vector<int32_t> p = m.prompt_prefix;
  p.insert(p.end(), static_cast<size_t>(n_audio), m.hparams.audio_locator_id);
  p.insert(p.end(), m.prompt_suffix.begin(), m.prompt_suffix.end());
  return p;
}

constexpr auto kDebug = TRANSCRIBE_LOG_LEVEL_DEBUG;

double ms(int64_t us) { return static_cast<double>(us) / 1000.0; }

int64_t total(const std::vector<int64_t>& v) {
  int64_t sum = 0;
  for (int64_t x : v) sum += x;
  return sum;
}

// The step graph's size and its most frequent kinds of operation, in code order.
void log_step_graph(ggml_cgraph* g) {
  const int n_nodes = ggml_graph_n_nodes(g);
  log_printf(kDebug, "[profile_decode] step graph: n_nodes=%d", n_nodes);
  // One counter per operation kind, indexed by the kind's enum value; the range test below keeps
  // an unexpected value from writing outside the vector.
  std::vector<int> count(GGML_OP_COUNT, 0);
  for (int i = 0; i < n_nodes; ++i) {
    const int op = static_cast<int>(ggml_graph_node(g, i)->op);
    if (op >= 0 && op < GGML_OP_COUNT) ++count[static_cast<size_t>(op)];
  }
  int lines = 0;
  // Goes through the kinds in enum order and stops after twelve that occur, or past code 100. The
  // counts are not sorted: with fifteen kinds present, the last three in enum order go unprinted.
  for (int op = 0; op <= 100 && op < GGML_OP_COUNT && lines < 12; ++op) {
    if (count[static_cast<size_t>(op)] == 0) continue;
    log_printf(kDebug, "[profile_decode]   op %-22s x %4d", ggml_op_name(static_cast<ggml_op>(op)),
               count[static_cast<size_t>(op)]);
    ++lines;
  }
}

// The number of decode steps is taken from the compute times, one entry a step; the prefill is
// reported apart from them.
void log_decode_profile(const audio_lm::LmProfile& p, bool flash) {
  const auto steps = static_cast<int32_t>(p.compute_us.size());
  log_printf(kDebug, "[profile_decode] T_prompt=%d max_n_kv=%d steps=%d use_flash=%d", p.T_prompt, p.max_n_kv, steps,
             flash ? 1 : 0);
  log_printf(kDebug, "[profile_decode] prefill_compute=%.2f ms", ms(p.prefill_compute_us));
  const int64_t set = total(p.set_us), compute = total(p.compute_us), get = total(p.get_us);
  log_printf(kDebug, "[profile_decode] step totals: input_set=%.2f ms compute=%.2f ms argmax_get=%.2f ms", ms(set),
             ms(compute), ms(get));
  // Without a step the means below would divide by zero and front() would read an empty vector.
  if (steps < 1) return;
  std::vector<int64_t> sorted = p.compute_us;
  std::sort(sorted.begin(), sorted.end());
  // Takes the value at the truncated rank, without interpolating. For 10 steps, q=0.5 gives 4.5,
  // so index 4, the fifth smallest; q=0.9 gives 8.1 and q=0.99 gives 8.91, both index 8. The min
  // keeps the index inside the vector.
  auto at = [&](double q) {
    const auto i = std::min(static_cast<size_t>(static_cast<double>(steps - 1) * q), sorted.size() - 1);
    return ms(sorted[i]);
  };
  log_printf(kDebug, "[profile_decode] per-step compute ms: mean=%.2f p50=%.2f p90=%.2f p99=%.2f min=%.2f max=%.2f",
             ms(compute) / steps, at(0.5), at(0.9), at(0.99), ms(sorted.front()), ms(sorted.back()));
  log_printf(kDebug, "[profile_decode] per-step input_set ms: mean=%.3f", ms(set) / steps);
  log_printf(kDebug, "[profile_decode] per-step argmax_get ms: mean=%.3f", ms(get) / steps);
}

}  // namespace

// Transcribes one utterance: encode, build the prompt around the audio, decode, then store the
// answer in the session. The run parameters are not read.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples, const transcribe_run_params*) {
  auto* s = static_cast<CanaryQwenSession*>(session);
  if (s == nullptr || pcm == nullptr || n_samples < 1 || s->model == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto& m = *static_cast<const CanaryQwenModel*>(s->model);
  if (m.selection.backends.empty() || !m.frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // Tested before reset_results, so a call that is refused or aborted up to here leaves the
  // session's earlier results in place.
  if (causal_lm::abort_requested(*s)) return TRANSCRIBE_STATUS_ABORTED;
  debug::init_dump_dir();
  s->reset_results();
  int32_t n_audio = 0;
  if (transcribe_status st = conformer_encdec::encode(*s, m, pcm, n_samples, -1, n_audio); st != TRANSCRIBE_STATUS_OK) return st;
  // Copied, not moved, so encoder_host keeps its contents while the decoder reads audio_embd.
  s->audio_embd = s->encoder_host;
  // The clock starts after the encoder, so encoding is not part of the time measured from t0.
  const int64_t t0 = ggml_time_us();
  const std::vector<int32_t> prompt = prompt_for(m, n_audio);
  audio_lm::LmSession lm = lm_session(*s);
  std::vector<int32_t> generated;
  audio_lm::LmProfile prof;
  // The hook is set in any case, but the decoder gets the profile only when the environment flag
  // is on; otherwise it receives a null pointer.
  prof.on_step_graph = log_step_graph;
  const bool profiling = env::flag("TRANSCRIBE_PERF_DEBUG");
  const transcribe_status st =
      audio_lm::decode_one(lm, lm_model(m), prompt, s->audio_embd, n_audio,
                            static_cast<int32_t>(m.prompt_prefix.size()), kLines, generated, profiling ? &prof : nullptr);
  // A truncated answer has still run its decode steps, so its timings are logged too; after other
  // failures they are skipped.
  if (profiling && (st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED))
    log_decode_profile(prof, s->decoder_flash);
  // The status is passed on unchecked, so failed and truncated decodes also go through
  // take_plain_answer.
  return audio_lm::take_plain_answer(*s, m, st, std::move(generated), n_samples, t0);
}

namespace {

// Transcribes several utterances: features for the whole batch first, then the encoder per item,
// then one call that answers all items.
transcribe_status batched(CanaryQwenSession& s, const CanaryQwenModel& m, const float* const* pcm,
                          const int32_t* n_samples, int32_t n, const transcribe_run_params* /*params*/) {
  BatchFeatures mel;
  // The callback returns the item's frame count, and 0 when its features could not be computed. It
  // writes to the rows it is given and to its own locals, which keeps the items independent of one
  // another.
  make_batch_features(pcm, n_samples, n, batch_workers(s.n_threads), [&](int32_t i, std::vector<float>& rows) {
    int32_t n_mels = 0, n_frames = 0;
    return m.frontend->compute(pcm[i], static_cast<size_t>(n_samples[i]), rows, n_mels, n_frames, 1) ==
                   TRANSCRIBE_STATUS_OK
               ? n_frames
               : 0;
  }, mel);
  std::vector<audio_lm::LmItem> items;
  // Cleared first because the value is handed on below as this batch's encoder time; an earlier
  // call's time must not remain in it.
  s.encode_us = 0;
  if (transcribe_status st = audio_lm::encode_items(s, mel.frames, items, [&](int32_t i, audio_lm::LmItem& it) {
        int32_t n_audio = 0;
        if (conformer_encdec::encode_features(s, m, mel.rows[static_cast<size_t>(i)], mel.frames[static_cast<size_t>(i)], i,
                                    n_audio) != TRANSCRIBE_STATUS_OK)
          return false;
        // Each item needs its own copy, since the same session buffer receives the next item's
        // encoder output.
        it.audio = s.encoder_host;
        it.n_audio = n_audio;
        it.prompt = prompt_for(m, n_audio);
        return true;
      });
      st != TRANSCRIBE_STATUS_OK)
    return st;
  audio_lm::LmSession lm = lm_session(s);
  // One audio offset serves all items, because the prefix is the same in each prompt and only the
  // number of audio tokens differs.
  return audio_lm::answer_plain_items(lm, lm_model(m), m, items, static_cast<int32_t>(m.prompt_prefix.size()), kLines,
                                      mel.us, s.encode_us, n_samples);
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params) {
  // The ready test asks for the same backend and frontend that run checks for itself; keep the two
  // in step.
  return run_batch_entry<CanaryQwenSession, CanaryQwenModel>(
      session, pcm, n_samples, n, params,
      {.ready = [](const CanaryQwenModel& m) { return !m.selection.backends.empty() && m.frontend.has_value(); },
       .flash = [](const CanaryQwenSession& s) { return s.decoder_flash; },
       .run = &run,
       .batched = &batched});
}

}  // namespace transcribe::canary_qwen
