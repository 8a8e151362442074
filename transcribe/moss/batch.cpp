// Several MOSS utterances: each encoded alone, every prompt prefilled in one
// padded graph, and one greedy loop stepping all sequences at once.
#include <algorithm>
#include <vector>

#include "blocks/audio_lm/decoder.hpp"
#include "blocks/batch.hpp"
#include "blocks/dump.hpp"
#include "core/log.hpp"
#include "moss/model.hpp"
#include "moss/prompt.hpp"
#include "moss/run.hpp"
#include "moss/text.hpp"

namespace transcribe::moss {

namespace {

struct Item {
  uint8_t live = 0;
  int32_t status = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  std::vector<float> audio;
  int32_t T_enc = 0;
  std::vector<int32_t> prompt, positions;
  std::vector<int32_t> generated;
  uint8_t truncated = 0;
};

bool aborted(transcribe_session& s) {
  if (s.abort_callback == nullptr || !s.abort_callback(s.abort_user_data)) return false;
  s.was_aborted = true;
  return true;
}

transcribe_status run_batch_serial(MossSession& s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                                   const transcribe_run_params* params) {
  bool any_truncated = false;
  for (int32_t i = 0; i < n; ++i) {
    if (aborted(s)) return TRANSCRIBE_STATUS_ABORTED;
    s.reset_results();
    s.was_truncated = false;
    s.mel_us = s.encode_us = s.decode_us = 0;
    transcribe_status st = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (pcm[i] != nullptr && n_samples[i] >= 1) st = run(&s, pcm[i], n_samples[i], params);
    any_truncated = any_truncated || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
    UtteranceResult entry;
    if (st == TRANSCRIBE_STATUS_OK || s.has_result)
      entry = UtteranceResult::from_session(s, st);
    else
      entry.status = st;
    s.batch_results.push_back(std::move(entry));
  }
  if (any_truncated) s.was_truncated = true;
  return TRANSCRIBE_STATUS_OK;
}

void utterance_result(UtteranceResult& r, const MossModel& m, const transcribe_run_params* params,
                      std::vector<int32_t> ids, int32_t n_samples) {
  r = UtteranceResult{};
  if (!ids.empty() && ids.back() == m.hparams.eos_id) ids.pop_back();
  r.raw_text = m.tokenizer_.decode(ids.data(), static_cast<int32_t>(ids.size()));
  TranscriptResult t =
      make_transcript(r.raw_text, static_cast<int64_t>(n_samples) * 1000 / m.hparams.sample_rate, params);
  r.full_text = std::move(t.full_text);
  r.segments = std::move(t.segments);
  r.speaker_segments = std::move(t.speakers);
  r.timestamp_kind = t.timestamp_kind;
  r.has_result = true;
  r.status = TRANSCRIBE_STATUS_OK;
}

transcribe_status prefill(MossSession& s, const MossModel& m, const std::vector<Item>& items, int32_t T_max,
                          int32_t E, std::vector<int32_t>& first) {
  const auto n = static_cast<int32_t>(items.size());
  if (!encdec::reset_graph_ctx(s.compute_ctx, 32u << 20)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const audio_lm::BatchedPrefillGraph g = audio_lm::build_prefill_graph_batched(
      s.compute_ctx, m.weights.lm, m.lm_hp, s.kv_batched, T_max, std::max(E, 1), n, s.flash_dec);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  std::vector<audio_lm::PrefillRows> rows(items.size());
  for (size_t b = 0; b < items.size(); ++b) {
    const Item& x = items[b];
    if (!x.live) continue;
    rows[b] = {&x.prompt, x.audio.data(), x.positions};
  }
  audio_lm::upload_prefill_inputs(g, rows, m.hparams.dec_hidden, T_max);
  int64_t us = 0;
  if (transcribe_status st = compute(s, m, g.graph, nullptr, us); st != TRANSCRIBE_STATUS_OK) return st;
  first.resize(items.size());
  ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status batched(MossSession& s, const MossModel& m, const float* const* pcm, const int32_t* n_samples,
                          int32_t n, const transcribe_run_params* params) {
  const MossHParams& hp = m.hparams;
  if (!s.flash_dec || n == 1 || debug::dump_enabled()) return run_batch_serial(s, pcm, n_samples, n, params);
  const int32_t chunk = causal_lm::prefill_chunk_size();
  std::vector<Item> items(static_cast<size_t>(n));
  for (int32_t i = 0; i < n; ++i) {
    if (pcm[i] == nullptr || n_samples[i] < 1) continue;
    Item& x = items[static_cast<size_t>(i)];
    build_prompt(hp, audio_token_count(n_samples[i], hp), x.prompt, x.positions);
    if (static_cast<int32_t>(x.prompt.size()) > chunk) {
      log_printf(TRANSCRIBE_LOG_LEVEL_DEBUG,
                 "moss run_batch: utterance %d needs %zu prompt tokens (> %d) — running the batch serially so "
                 "prefill can chunk",
                 i, x.prompt.size(), chunk);
      return run_batch_serial(s, pcm, n_samples, n, params);
    }
  }
  debug::init_dump_dir();
  const int32_t C = session_context(s.n_ctx, hp.dec_max_position_embeddings);
  int32_t T_max = 0, E = 0;
  for (int32_t i = 0; i < n; ++i) {
    if (aborted(s)) return TRANSCRIBE_STATUS_ABORTED;
    Item& x = items[static_cast<size_t>(i)];
    x.prompt.clear();
    x.positions.clear();
    if (pcm[i] == nullptr || n_samples[i] < 1) continue;
    if (transcribe_status st = encode(s, m, pcm[i], n_samples[i], x.audio, x.T_enc, nullptr, nullptr);
        st != TRANSCRIBE_STATUS_OK) {
      x.status = st;
      continue;
    }
    build_prompt(hp, x.T_enc, x.prompt, x.positions);
    const auto T = static_cast<int32_t>(x.prompt.size());
    if (static_cast<int64_t>(T) + kReserve > C) {
      x.status = TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
      continue;
    }
    x.live = 1;
    T_max = std::max(T_max, T);
    E = std::max(E, x.T_enc);
  }
  if (T_max == 0) {
    for (const Item& x : items) {
      UtteranceResult r;
      r.status = static_cast<uint32_t>(x.status);
      s.batch_results.push_back(std::move(r));
    }
    return TRANSCRIBE_STATUS_OK;
  }
  const int32_t B_new = std::min(generation_budget(E), C - T_max);
  int64_t N = 1024;
  while (N < T_max + B_new) N *= 2;
  const auto kv_len = static_cast<int32_t>(std::min<int64_t>(N, C));
  if (s.kv_batched.k != nullptr && s.kv_batched_n_seq == n && s.kv_batched_n_ctx == kv_len) {
    ggml_backend_buffer_clear(s.kv_batched.buffer.get(), 0);
  } else {
    causal_lm::kv_free(s.kv_batched);
    if (!causal_lm::kv_init_batched(s.kv_batched, m.backend_selection.primary, kv_len, hp.dec_n_kv_heads,
                                    hp.dec_head_dim, hp.dec_n_layers, n, s.kv_type == 1 ? 0 : 1)) {
      s.kv_batched_n_seq = s.kv_batched_n_ctx = 0;
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moss run_batch: batched KV allocation failed");
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    s.kv_batched_n_seq = n;
    s.kv_batched_n_ctx = kv_len;
  }
  if (transcribe_status st = ensure_scheduler(s, m); st != TRANSCRIBE_STATUS_OK) return st;
  std::vector<int32_t> first;
  if (transcribe_status st = prefill(s, m, items, T_max, E, first); st != TRANSCRIBE_STATUS_OK) return st;
  causal_lm::BatchState state;
  std::vector<std::vector<int32_t>> generated(static_cast<size_t>(n));
  for (int32_t b = 0; b < n; ++b) {
    const Item& x = items[static_cast<size_t>(b)];
    state.active.push_back(x.live);
    state.last_token.push_back(x.live ? first[static_cast<size_t>(b)] : 0);
    state.n_past.push_back(static_cast<int32_t>(x.prompt.size()));
    if (x.live) generated[static_cast<size_t>(b)].push_back(first[static_cast<size_t>(b)]);
  }
  if (!encdec::reset_graph_ctx(s.compute_ctx, 16u << 20)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const audio_lm::BatchedStepGraph g = audio_lm::build_step_graph_batched(
      s.compute_ctx, m.weights.lm, m.lm_hp, s.kv_batched, kv_len, n, s.flash_dec);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  EncDecStepIO io;
  io.token_ids = g.input_ids;
  io.pos_ids = g.position;
  io.kv_idx = g.kv_idx;
  io.self_mask = g.mask;
  io.next_tokens = g.argmax;
  io.graph = g.graph;
  std::vector<uint8_t> truncated;
  set_threads(s, m);
  if (transcribe_status st = causal_lm::decode_batched(&s, s.sched, io, n, kv_len, hp.eos_id, B_new, state, generated,
                                                       nullptr, &truncated);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  for (int32_t b = 0; b < n; ++b) {
    const Item& x = items[static_cast<size_t>(b)];
    UtteranceResult r;
    if (!x.live) {
      r.status = static_cast<uint32_t>(x.status);
    } else {
      utterance_result(r, m, params, std::move(generated[static_cast<size_t>(b)]), n_samples[b]);
      if (truncated[static_cast<size_t>(b)]) {
        s.was_truncated = true;
        r.status = TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
      }
    }
    s.batch_results.push_back(std::move(r));
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* base, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params) {
  return with_batch<MossSession, MossModel>(
      base, pcm, n_samples, n, params,
      [](const MossModel& m) { return !m.backend_selection.backends.empty() && m.frontend.has_value(); }, &batched);
}

}  // namespace transcribe::moss
