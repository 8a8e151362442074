// Answering a prompt whose audio rows stand in for placeholders: the context
// check, the cache, the prefill and the greedy steps, for one utterance or a
// batch. Qwen3-ASR runs its decoder through these, and so do the families
// whose decoders are built like it; each words its own lines.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "blocks/audio_lm/records.hpp"
#include "blocks/causal_lm.hpp"
#include "blocks/encdec.hpp"
#include "blocks/lm_family.hpp"
#include "core/backend.hpp"
#include "core/session.hpp"
#include "ggml.h"

namespace transcribe::audio_lm {

// One dump: its file name and the stage its header carries; no file, no dump.
struct LmDump {
  const char* file = nullptr;
  const char* stage = nullptr;
};

// What the prefill and the eighth step write while dumps are on. The three
// block files are printf formats of their layer's index: the first layer,
// the middle one (layers / 2) and the last.
struct LmDumps {
  LmDump token_emb{"dec.token_emb", "dec.token_emb"};
  LmDump audio_injected{"dec.audio_injected", "dec.audio_injected"};
  LmDump block_first{"dec.block.0", "dec.block.0"};
  LmDump block_mid{};
  LmDump block_last{"dec.block.last", "dec.block.last"};
  LmDump before_head{"dec.out_before_head", "dec.out_before_head"};
  LmDump logits{"dec.logits_raw", "dec.logits_raw"};
  LmDump gen8{};  // the eighth step's logits
};

// printf formats; the arguments each takes are named beside it.
struct LmWording {
  const char* too_long = nullptr;         // n_audio, prompt tokens, n_ctx_eff, need
  const char* kv_alloc = nullptr;         // rows, kv heads, head size, layers
  const char* prefill_ctx = nullptr;      // (null: none is made, the encoder's is reused)
  const char* prefill_alloc = nullptr;    // T_prompt
  const char* prefill_compute = nullptr;  // status
  const char* step_ctx = nullptr;
  const char* step_alloc = nullptr;
  const char* step_compute = nullptr;  // status
  const char* truncated = nullptr;     // tokens
  const char* batch_too_long = nullptr;  // index, n_audio, prompt tokens, n_ctx_eff, need
  const char* batch_kv_alloc = nullptr;  // rows, n
  const char* chunk_dump = nullptr;  // prompt tokens, chunk: a chunked prefill while dumping
  const char* who = "qwen3_asr";     // the chunk lines' family
  LmDumps dumps{};
};

constexpr int32_t kBudget = 256;

// The decoder a family answers with.
struct LmModel {
  const Weights& w;
  const HParams& hp;  // the decoder's fields and enc_output_dim
  ggml_backend_t primary = nullptr;
  int32_t reserve = kBudget;  // tokens a prompt must leave free in the context
  int32_t budget = kBudget;   // new tokens at most (at least the reserve, within the context)
  int32_t prefill_chunk = 0;  // longer prompts are prefilled in chunks of this many rows (0: never)
};

// The session state the decoder uses.
struct LmSession {
  transcribe_session* base;
  encdec::GraphCtx& ctx;
  ggml_backend_sched_t sched;
  causal_lm::KvCache& kv;
  causal_lm::KvCache& kv_batched;
  int32_t& kv_batched_n_seq;
  int32_t& kv_batched_n_ctx;
  bool flash_dec;
};

// The decoder's view of a session that keeps the shared decoder's slots.
template <class Session>
LmSession lm_session_of(Session& s) {
  return LmSession{&s, s.compute_ctx, s.sched, s.kv, s.kv_batched, s.kv_batched_n_seq, s.kv_batched_n_ctx, s.flash_dec};
}

// The decoder of a family that keeps its weights in `weights.lm` and its
// fields in `lm_hp`, with the default reserve and budget.
template <class Model>
LmModel lm_model_of(const Model& m) {
  return LmModel{m.weights.lm, m.lm_hp, m.backend_selection.primary};
}

// Where one decode's time went, gathered only when a family profiles it.
struct LmProfile {
  int64_t build_us = 0;            // cache, prefill graph, scheduler, uploads
  int64_t prefill_compute_us = 0;
  int64_t logits_us = 0;           // read-back and arg-max
  int64_t step_setup_us = 0;       // step context, graph and its one allocation
  int64_t loop_us = 0;             // the whole step phase, setup included
  int32_t T_prompt = 0, max_n_kv = 0;
  std::vector<int64_t> set_us, compute_us, get_us;  // one entry per step
  void (*on_step_graph)(ggml_cgraph*) = nullptr;    // called once the step graph is built
};

// One prompt: prefix_len text rows, n_audio rows of `audio` (enc_output_dim
// each), the rest text. `generated` receives every token, the end token
// included; 18 when the budget or the cache ended it first.
transcribe_status decode_one(LmSession& s, const LmModel& m, const std::vector<int32_t>& prompt,
                             const std::vector<float>& audio, int32_t n_audio, int32_t prefix_len,
                             const LmWording& say, std::vector<int32_t>& generated, LmProfile* prof = nullptr);

// One utterance of a batch; `valid` 0 keeps it out (its status stays).
struct LmItem {
  uint8_t valid = 0;
  int32_t status = 1;
  std::vector<int32_t> prompt;
  std::vector<float> audio;
  int32_t n_audio = 0;
  // The prompt position each audio row takes, for a family that spreads them
  // (MOSS's time markers); empty: prefix_len onwards, one after another.
  std::vector<int32_t> audio_at;
  std::vector<int32_t> generated;
  uint8_t truncated = 0;
};

// What one batched decode did, for the families' profile lines.
struct LmBatchStats {
  int32_t n_valid = 0, kv_len = 0, steps = 0, longest = 0, T_max = 0, A_max = 0;
  int64_t prefill_us = 0, loop_us = 0;
};

// All valid items through one prefill graph and one step graph. Items whose
// prompt does not fit leave with status 17. 0 with no valid item and nothing done;
// 7 when the cache or a graph cannot be allocated, as for one utterance.
transcribe_status decode_batch(LmSession& s, const LmModel& m, std::vector<LmItem>& items, int32_t prefix_len,
                               const LmWording& say, LmBatchStats& stats);

// The prompt through the decoder in chunks of `chunk` rows: its ids, its
// audio rows as a dense matrix (zero on text rows) and the keep mask (1 on
// text rows); the last row's logits.
// The text of `generated` without its closing end token.
std::string answer_text(const Tokenizer& tok, int32_t eos_id, std::vector<int32_t> generated);

// That text as the whole result: one segment ending at `end_ms`.
void fill_plain_result(UtteranceResult& r, const Tokenizer& tok, int32_t eos_id, std::vector<int32_t> generated,
                       int64_t end_ms);

// One batch result per item, in order: a refused item keeps its status; an
// answered one is filled by fill(entry, index, generated), marked truncated
// (and the session with it) when its answer was cut, and given an even share
// of the batch's times among the answered items.
void push_batch_results(transcribe_session& s, std::vector<LmItem>& items, int64_t mel_us, int64_t enc_us,
                        int64_t dec_us,
                        const std::function<void(UtteranceResult&, int32_t, std::vector<int32_t>)>& fill);

// The plain answer of a family whose record keeps its tokenizer, end id and
// rate alike: one segment over the utterance's `n_samples`.
template <class Model>
void fill_plain_result_of(UtteranceResult& r, const Model& m, std::vector<int32_t> generated, int32_t n_samples) {
  fill_plain_result(r, m.tokenizer_, m.hparams.eos_id, std::move(generated),
                    static_cast<int64_t>(n_samples) * 1000 / m.hparams.frontend.sample_rate);
}

// A decode's end for such a family: a failure passes through; an answer,
// cut or whole, becomes the session's result, timed from `t0`.
template <class Model>
transcribe_status take_plain_answer(transcribe_session& s, const Model& m, transcribe_status st,
                                    std::vector<int32_t> generated, int32_t n_samples, int64_t t0) {
  if (st != TRANSCRIBE_STATUS_OK && st != TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) return st;
  UtteranceResult r;
  fill_plain_result_of(r, m, std::move(generated), n_samples);
  s.take_result(std::move(r));
  s.decode_us = ggml_time_us() - t0;
  return st;
}

// One item per utterance: one with frames goes through encode(i, item),
// which fills it and answers whether it can be decoded. 13 when the abort
// callback asks to stop before an utterance.
template <class Encode>
transcribe_status encode_items(transcribe_session& s, const std::vector<int32_t>& frames, std::vector<LmItem>& items,
                               Encode encode) {
  items.assign(frames.size(), LmItem{});
  for (size_t i = 0; i < frames.size(); ++i) {
    if (causal_lm::abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    if (frames[i] < 1) continue;
    if (encode(static_cast<int32_t>(i), items[i])) items[i].valid = 1;
  }
  return TRANSCRIBE_STATUS_OK;
}

// The items through decode_batch, then one batch result each (see push_batch_results).
template <class Fill>
transcribe_status answer_items(LmSession& s, const LmModel& m, std::vector<LmItem>& items, int32_t prefix_len,
                               const LmWording& say, int64_t mel_us, int64_t enc_us, Fill fill, LmBatchStats& stats) {
  if (transcribe_status st = decode_batch(s, m, items, prefix_len, say, stats); st != TRANSCRIBE_STATUS_OK) return st;
  push_batch_results(*s.base, items, mel_us, enc_us, stats.loop_us, fill);
  return TRANSCRIBE_STATUS_OK;
}

// answer_items for a family whose answers are plain (fill_plain_result_of),
// utterance i being n_samples[i] samples long.
template <class Model>
transcribe_status answer_plain_items(LmSession& s, const LmModel& lm, const Model& m, std::vector<LmItem>& items,
                                     int32_t prefix_len, const LmWording& say, int64_t mel_us, int64_t enc_us,
                                     const int32_t* n_samples) {
  LmBatchStats stats;
  return answer_items(
      s, lm, items, prefix_len, say, mel_us, enc_us,
      [&](UtteranceResult& entry, int32_t i, std::vector<int32_t> generated) {
        fill_plain_result_of(entry, m, std::move(generated), n_samples[i]);
      },
      stats);
}

transcribe_status prefill_chunked(LmSession& s, const LmModel& m, const std::vector<int32_t>& ids,
                                  const std::vector<float>& dense, const std::vector<float>& keep, int32_t chunk,
                                  std::vector<float>& logits, const char* who);

// The smallest power of two from 1024 holding `need`, capped at `cap`.
int32_t cache_rows(int32_t need, int32_t cap);
// The session's usable context: its n_ctx when set and smaller than the model's.
int32_t effective_context(int32_t session_n_ctx, int32_t model_max);

}  // namespace transcribe::audio_lm
