/*
 * Turns prompts with audio rows into greedy token answers through ggml graphs, for one utterance
 * or for a batch. decode_one checks the prompt against the context, readies the cache, prefills it
 * whole or in chunks, and then generate adds one token per run of a single step graph.
 * decode_batch takes the same path with batched graphs, but hands its loop to
 * causal_lm::decode_batched. The cache contents and the first token are what a prefill passes on
 * to the steps. The graphs share one graph context and one scheduler, so a graph's results have to
 * be read back before the next one is built and allocated.
 */
#include "blocks/audio_lm/driver.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <utility>

#include "blocks/audio_lm/decoder.hpp"
#include "blocks/dump.hpp"
#include "core/backend.hpp"
#include "core/log.hpp"
#include "core/session.hpp"

namespace transcribe::audio_lm {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// Called before a graph's first run in each phase, so a changed session thread count takes effect
// with the next graph.
void set_threads(const LmSession& s, const LmModel&) {
  backend::set_sched_threads(s.sched, s.base->n_threads);
}

// Writes from the tensor's first byte. The tensor needs memory behind it, so every upload here
// comes after ggml_backend_sched_alloc_graph.
void upload(ggml_tensor* t, const void* data, size_t bytes) { ggml_backend_tensor_set(t, data, 0, bytes); }

// A cache of at least `rows` rows, cleared; grown, never shrunk.
transcribe_status ready_cache(LmSession& s, const LmModel& m, int32_t rows, const LmWording& say) {
  const HParams& hp = m.hp;
  // A larger cache left by an earlier utterance is good enough; decode_one then narrows the rows
  // it really uses through max_n_kv.
  if (s.kv.k != nullptr && s.kv.n_ctx >= rows) {
    ggml_backend_buffer_clear(s.kv.buffer.get(), 0);
    s.kv.n_past = s.kv.n_filled = 0;
    return TRANSCRIBE_STATUS_OK;
  }
  // The old cache goes before the new one is made, so the two need not fit in memory together.
  causal_lm::kv_free(s.kv);
  // The last argument is 0 for kv_type 1 and 1 for any other value; decode_batch maps it the same
  // way, so both caches follow one setting.
  if (causal_lm::kv_init(s.kv, m.primary, rows, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                         s.base->kv_type == 1 ? 0 : 1))
    return TRANSCRIBE_STATUS_OK;
  return log_error(TRANSCRIBE_STATUS_OUT_OF_MEMORY, say.kv_alloc, rows, hp.dec_n_kv_heads, hp.dec_head_dim,
              hp.dec_n_layers);
}

// The output of layer `il` as the prefill graph keeps it (null: not kept).
const ggml_tensor* layer_out(const PrefillGraph& g, int32_t n_layers, int32_t il) {
  // The order of the tests decides for small models. With one layer, index 0 is also the last and
  // the middle, and block0_out is returned; with two layers, index 1 is both last and middle, and
  // last_block_out is returned.
  if (il == 0) return g.block0_out;
  if (il == n_layers - 1) return g.last_block_out;
  return il == n_layers / 2 ? g.mid_block_out : nullptr;
}

// Has to run after the compute and before the next scheduler reset, while the tensors still hold
// this prefill's values. A null tensor or a null file name skips that dump alone.
void dump_prefill(const PrefillGraph& g, int32_t n_layers, const LmDumps& d) {
  if (!debug::dump_enabled()) return;
  auto one = [](const ggml_tensor* t, const char* file, const char* stage) {
    if (t != nullptr && file != nullptr) debug::dump_tensor(file, t, stage);
  };
  one(g.token_emb, d.token_emb.file, d.token_emb.stage);
  one(g.audio_injected, d.audio_injected.file, d.audio_injected.stage);
  one(g.out_before_head, d.before_head.file, d.before_head.stage);
  one(g.logits_raw, d.logits.file, d.logits.stage);
  // With few layers two entries can name one file: the first of them writes it.
  std::vector<std::string> written;
  // With two layers the indices are 0, 1 and 1, so a format such as "block.%d" would give the last
  // two entries the same name. A name without a conversion, like the default "dec.block.last",
  // ignores the index.
  for (const auto& [il, to] : {std::pair{0, &d.block_first}, std::pair{n_layers / 2, &d.block_mid},
                               std::pair{n_layers - 1, &d.block_last}}) {
    if (to->file == nullptr) continue;
    // snprintf cuts a longer name to 63 characters, and the duplicate check compares the names
    // after that cut.
    char file[64];
    std::snprintf(file, sizeof file, to->file, il);
    if (std::find(written.begin(), written.end(), file) != written.end()) continue;
    written.emplace_back(file);
    one(layer_out(g, n_layers, il), file, to->stage);
  }
}

// Runs the whole prompt through one graph, which fills cache rows 0 to T - 1, and puts the arg-max
// of the logits read back into `first`. The cache must already be cleared and hold at least T
// rows, which decode_one ensures through ready_cache.
transcribe_status prefill(LmSession& s, const LmModel& m, const std::vector<int32_t>& prompt,
                          const std::vector<float>& audio, int32_t n_audio, int32_t prefix, const LmWording& say,
                          int32_t& first, LmProfile* prof) {
  const HParams& hp = m.hp;
  const auto T = static_cast<int32_t>(prompt.size());
  // With a null prefill_ctx the reset is skipped by the short circuit, and the graph is built in
  // the context as the caller left it.
  if (say.prefill_ctx != nullptr && !encdec::reset_graph_ctx(s.ctx, 32u << 20))
    return log_error(TRANSCRIBE_STATUS_OUT_OF_MEMORY, say.prefill_ctx);
  // The prompt is split into prefix, audio and trailing text: 100 tokens with a prefix of 10 and
  // 60 audio rows leave 30 for the tail.
  const PrefillGraph g = build_prefill_graph(s.ctx, m.w, hp, s.kv, T, n_audio, prefix, T - prefix - n_audio,
                                                    s.flash_dec, !debug::dump_enabled(), 0, 1);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return log_error(TRANSCRIBE_STATUS_OUT_OF_MEMORY, say.prefill_alloc, T);
  upload(g.input_ids, prompt.data(), prompt.size() * sizeof(int32_t));
  // The byte count comes from n_audio, not from audio.size(), so the vector must hold at least
  // n_audio * enc_output_dim floats.
  upload(g.enc_out, audio.data(), static_cast<size_t>(n_audio) * static_cast<size_t>(hp.enc_output_dim) * sizeof(float));
  std::vector<int32_t> pos(static_cast<size_t>(T));
  for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i;
  upload(g.positions, pos.data(), pos.size() * sizeof(int32_t));
  // The mask grows with the square of the prompt: 1000 tokens take a million half floats, about 2
  // MB. Chunked prefill keeps this smaller for long prompts.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
  causal_lm::build_prefill_mask(mask.data(), T, T, 0);
  upload(g.attn_mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
  set_threads(s, m);
  int64_t t = ggml_time_us();
  if (prof != nullptr) prof->build_us = t - prof->build_us;
  if (const ggml_status r = backend::sched_compute(s.sched, g.graph, s.base->n_threads, s.base->thread_choice); r != GGML_STATUS_SUCCESS)
    return log_error(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, say.prefill_compute, static_cast<int>(r));
  if (prof != nullptr) prof->prefill_compute_us = ggml_time_us() - t;
  // The counters move only after a successful compute, so a failed prefill leaves them at the zero
  // ready_cache set.
  s.kv.n_past = s.kv.n_filled = T;
  dump_prefill(g, hp.dec_n_layers, say.dumps);
  t = ggml_time_us();
  std::vector<float> logits(static_cast<size_t>(hp.dec_vocab_size));
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  // The strict comparison keeps the lowest index on a tie: logits 2, 5, 5 give token 1.
  // std::max_element in the chunked path of decode_one breaks ties the same way.
  first = 0;
  for (size_t i = 1; i < logits.size(); ++i)
    if (logits[i] > logits[static_cast<size_t>(first)]) first = static_cast<int32_t>(i);
  if (prof != nullptr) prof->logits_us = ggml_time_us() - t;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Feeds the prompt in order, each chunk writing its own cache rows and attending to all rows
// before it. `chunk` must be positive, the cache must be cleared and hold every prompt row, and
// `dense` and `keep` must cover each position. An empty prompt gives no chunks and leaves `logits`
// untouched.
transcribe_status prefill_chunked(LmSession& s, const LmModel& m, const std::vector<int32_t>& ids,
                                  const std::vector<float>& dense, const std::vector<float>& keep, int32_t chunk,
                                  std::vector<float>& logits, const char* who) {
  const auto T = static_cast<int32_t>(ids.size());
  const auto H = static_cast<size_t>(m.hp.dec_hidden);
  // Rounds up: 2500 tokens in chunks of 1024 make 3 chunks of 1024, 1024 and 452 rows, with
  // max_n_kv at 1024, 2048 and 2500.
  const int32_t n_chunks = (T + chunk - 1) / chunk;
  std::vector<ggml_fp16_t> mask;
  std::vector<int32_t> pos;
  std::vector<int64_t> rows;
  for (int32_t c = 0; c < n_chunks; ++c) {
    const int32_t start = c * chunk, len = std::min(chunk, T - start), max_n_kv = start + len;
    const bool last = c == n_chunks - 1;
    // Each chunk sees a different number of cache rows, so its graph is built afresh, and the
    // reset keeps the graphs from piling up in the context.
    if (!encdec::reset_graph_ctx(s.ctx, 16u << 20)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    const ChunkGraph g =
        build_prefill_chunk_graph(s.ctx, m.w, m.hp, s.kv, len, max_n_kv, s.flash_dec, last, false, who);
    // Missing logits are an error on the last chunk alone, since no other chunk's logits are read.
    if (g.graph == nullptr || (last && g.logits == nullptr)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
      log_printf(kErr, "%s prefill: chunk %d/%d graph alloc failed", who, c + 1, n_chunks);
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    const auto from = static_cast<size_t>(start), n = static_cast<size_t>(len);
    upload(g.input_ids, ids.data() + from, n * sizeof(int32_t));
    upload(g.audio_dense, dense.data() + from * H, n * H * sizeof(float));
    upload(g.keep_mask, keep.data() + from, n * sizeof(float));
    pos.resize(n);
    rows.resize(n);
    for (size_t i = 0; i < n; ++i) {
      // Positions count from the start of the prompt, not of the chunk: row 0 of the second
      // 1024-row chunk is position 1024. The cache row is the same number, but goes up as 64 bits.
      pos[i] = static_cast<int32_t>(from + i);
      rows[i] = static_cast<int64_t>(from + i);
    }
    upload(g.positions, pos.data(), n * sizeof(int32_t));
    upload(g.kv_idx, rows.data(), n * sizeof(int64_t));
    // One line of max_n_kv entries per chunk row, so the size changes from chunk to chunk; the
    // second of the 1024-row chunks has 1024 lines of 2048.
    mask.assign(n * static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(0.0f));
    causal_lm::build_prefill_mask(mask.data(), max_n_kv, len, start);
    upload(g.attn_mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    set_threads(s, m);
    if (backend::sched_compute(s.sched, g.graph, s.base->n_threads, s.base->thread_choice) != GGML_STATUS_SUCCESS) {
      log_printf(kErr, "%s prefill: chunk %d/%d compute failed", who, c + 1, n_chunks);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    // After each chunk the counters equal the rows written so far, and after the last one they
    // equal T, as after an unchunked prefill.
    s.kv.n_past = s.kv.n_filled = max_n_kv;
    if (last) {
      if (debug::dump_enabled()) debug::dump_tensor("dec.logits_raw", g.logits, "dec.logits_raw");
      logits.resize(static_cast<size_t>(m.hp.dec_vocab_size));
      ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
    }
  }
  return TRANSCRIBE_STATUS_OK;
}


namespace {

// Greedy steps after the first token until the end token or the budget.
transcribe_status generate(LmSession& s, const LmModel& m, int32_t T_prompt, int32_t max_n_kv, int32_t max_new,
                           const LmWording& say, std::vector<int32_t>& generated, LmProfile* prof) {
  const HParams& hp = m.hp;
  const int64_t t_setup = ggml_time_us();
  if (!encdec::reset_graph_ctx(s.ctx, 16u << 20)) return log_error(TRANSCRIBE_STATUS_OUT_OF_MEMORY, say.step_ctx);
  // Built and allocated once for all steps: the graph spans max_n_kv cache rows throughout, and
  // only the inputs and the mask change between runs.
  const StepGraph g = build_step_graph(s.ctx, m.w, hp, s.kv, max_n_kv, s.flash_dec);
  // The callback sees the graph before it is allocated, and before the arg-max check that may
  // still end the decode.
  if (prof != nullptr && prof->on_step_graph != nullptr && g.graph != nullptr) prof->on_step_graph(g.graph);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_tensor* gen8 = say.dumps.gen8.file != nullptr ? ggml_graph_get_tensor(g.graph, "step.logits") : nullptr;
  // Has to precede the allocation, which is where it is settled whose memory may be reused by
  // later nodes.
  debug::mark_output(gen8);
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return log_error(TRANSCRIBE_STATUS_OUT_OF_MEMORY, say.step_alloc);
  if (prof != nullptr) prof->step_setup_us = ggml_time_us() - t_setup;
  // Every cache row starts hidden at minus infinity; the loop opens rows with 0 as they come to
  // hold a token.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  int32_t p = T_prompt;
  // If the prompt alone fills the rows, `end` equals the starting `p` and the loop stops before
  // its first step. Otherwise `p` stays below max_n_kv, which keeps the mask writes in range.
  const int32_t end = std::max(max_n_kv, T_prompt);
  set_threads(s, m);
  while (generated.back() != hp.eos_id) {
    // The prefill's token counts against the budget, so a max_new of 256 allows at most 255 steps.
    if (static_cast<int32_t>(generated.size()) >= max_new || p == end) break;
    const int64_t t0 = ggml_time_us();
    const int32_t token = generated.back();
    // The newest token is in no cache row yet; this step writes it to row `p`. The first generated
    // token lands at T_prompt, just behind the prompt. The loop tracks rows with `p` and leaves
    // the counters in s.kv at the prompt's length.
    const int64_t row = p;
    upload(g.input_id, &token, sizeof token);
    upload(g.position, &p, sizeof p);
    upload(g.kv_idx, &row, sizeof row);
    // The first step opens the prompt's rows and its own at once, each later step one more. For a
    // prompt of 100, the first step opens rows 0 to 100 and the second opens row 101.
    if (p == T_prompt)
      std::fill_n(mask.begin(), std::min(T_prompt + 1, max_n_kv), open);
    else
      mask[static_cast<size_t>(p)] = open;
    upload(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    const int64_t t1 = ggml_time_us();
    if (const ggml_status r = backend::sched_compute(s.sched, g.graph, s.base->n_threads, s.base->thread_choice); r != GGML_STATUS_SUCCESS)
      return log_error(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, say.step_compute, static_cast<int>(r));
    const int64_t t2 = ggml_time_us();
    // Steps count from p == T_prompt, so this is the eighth, whose result becomes the ninth entry
    // of `generated`.
    if (gen8 != nullptr && p == T_prompt + 7) debug::dump_tensor(say.dumps.gen8.file, gen8, say.dumps.gen8.stage);
    int32_t next = 0;
    // The graph picks the token itself, so a step reads back one integer rather than a row of
    // logits the size of the vocabulary.
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    // The three times are stored together once a step has succeeded, which keeps the vectors
    // equally long.
    if (prof != nullptr) {
      prof->set_us.push_back(t1 - t0);
      prof->compute_us.push_back(t2 - t1);
      prof->get_us.push_back(ggml_time_us() - t2);
    }
    generated.push_back(next);
    ++p;
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// A need of 1500 under a cap of 4096 gives 2048; a need of 2100 under a cap of 2560 gives 2560.
// The cap wins even when it is below the need, so callers check the fit first. The 64-bit counter
// lets the doubling pass the 32-bit range for needs above 2^30.
int32_t cache_rows(int32_t need, int32_t cap) {
  int64_t rows = 1024;
  while (rows < need) rows *= 2;
  return static_cast<int32_t>(rows < cap ? rows : cap);
}

// Zero or a negative session value means not set. For a model maximum of 8192, a session value of
// 4096 gives 4096, while 0 or 10000 gives 8192.
int32_t effective_context(int32_t session_n_ctx, int32_t model_max) {
  return session_n_ctx >= 1 && session_n_ctx < model_max ? session_n_ctx : model_max;
}

transcribe_status decode_one(LmSession& s, const LmModel& m, const std::vector<int32_t>& prompt,
                             const std::vector<float>& audio, int32_t n_audio, int32_t prefix_len,
                             const LmWording& say, std::vector<int32_t>& generated, LmProfile* prof) {
  const HParams& hp = m.hp;
  // build_us holds the start until the prefill's compute begins.
  if (prof != nullptr) prof->build_us = ggml_time_us();
  const auto T = static_cast<int32_t>(prompt.size());
  const int32_t n_ctx_eff = effective_context(s.base->n_ctx, hp.dec_max_position_embeddings);
  // The reserve guarantees room for an answer: with a context of 4096 and a reserve of 256, a
  // prompt of 3840 tokens passes and one of 3841 is refused.
  const int32_t need = T + m.reserve;
  if (need > n_ctx_eff) return log_error(TRANSCRIBE_STATUS_AUDIO_TOO_LONG, say.too_long, n_audio, T - n_audio, n_ctx_eff, need);
  // With a budget of 1024, a context of 4096 and a prompt of 3500, the limit is 596. It cannot
  // fall below the reserve, because the check above left at least that much free.
  const int32_t max_new = std::min(std::max(m.budget, m.reserve), n_ctx_eff - T);
  if (transcribe_status st = ready_cache(s, m, cache_rows(T + max_new, n_ctx_eff), say); st != TRANSCRIBE_STATUS_OK)
    return st;
  // Sized for this prompt rather than for the cache, which may be larger from earlier use: 1500
  // rows needed in a cache of 8192 give a step graph over 2048.
  const int32_t max_n_kv = cache_rows(T + max_new, s.kv.n_ctx);
  if (prof != nullptr) {
    prof->T_prompt = T;
    prof->max_n_kv = max_n_kv;
  }
  // The single slot is where the prefill puts its token. generate reads generated.back() straight
  // away, so the vector must not be empty.
  generated.assign(1, 0);
  // A prompt of exactly prefill_chunk tokens still goes through in one piece.
  if (m.prefill_chunk > 0 && T > m.prefill_chunk) {
    if (debug::dump_enabled() && say.chunk_dump != nullptr)
      log_printf(TRANSCRIBE_LOG_LEVEL_WARN, say.chunk_dump, T, m.prefill_chunk);
    // The audio rows stand at prefix_len … prefix_len + n_audio − 1.
    const auto H = static_cast<size_t>(hp.dec_hidden);
    // Starts as a prompt of text alone, zeros with keep 1, then the audio span is overwritten.
    // With a prefix of 4 and 3 audio rows, positions 4 to 6 receive audio and keep 0.
    std::vector<float> dense(static_cast<size_t>(T) * H, 0.0f), keep(static_cast<size_t>(T), 1.0f), logits;
    std::copy_n(audio.begin(), static_cast<size_t>(n_audio) * H, dense.begin() + static_cast<ptrdiff_t>(prefix_len * H));
    std::fill_n(keep.begin() + prefix_len, n_audio, 0.0f);
    set_threads(s, m);
    if (transcribe_status st = prefill_chunked(s, m, prompt, dense, keep, m.prefill_chunk, logits, say.who);
        st != TRANSCRIBE_STATUS_OK)
      return st;
    generated[0] = static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin());
  } else if (transcribe_status st = prefill(s, m, prompt, audio, n_audio, prefix_len, say, generated[0], prof);
             st != TRANSCRIBE_STATUS_OK) {
    return st;
  }
  const int64_t t_loop = ggml_time_us();
  if (transcribe_status st = generate(s, m, T, max_n_kv, max_new, say, generated, prof); st != TRANSCRIBE_STATUS_OK)
    return st;
  if (prof != nullptr) prof->loop_us = ggml_time_us() - t_loop;
  // The last token alone decides: an end token that uses up the budget's final place still counts
  // as a whole answer. In the cut case the tokens stay in `generated`, so the caller can use them
  // despite the status.
  if (generated.back() == hp.eos_id) return TRANSCRIBE_STATUS_OK;
  s.base->was_truncated = true;
  log_printf(TRANSCRIBE_LOG_LEVEL_WARN, say.truncated, static_cast<int>(generated.size()));
  return TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
}

namespace {

// The scheduler reset and the batched graph allocated on it. For tests only,
// TRANSCRIBE_TEST_BATCH_ALLOC_FAIL fails every such allocation.
bool alloc_batched(ggml_backend_sched_t sched, ggml_cgraph* graph) {
  if (env::flag("TRANSCRIBE_TEST_BATCH_ALLOC_FAIL")) return false;
  ggml_backend_sched_reset(sched);
  return ggml_backend_sched_alloc_graph(sched, graph);
}

// Every item keeps its place in the batch, refused ones included, so index b means the same item
// in `items`, `rows` and `first`. Refused items keep an empty PrefillRows, and their entry in
// `first` is not used as an answer.
transcribe_status prefill_batched(LmSession& s, const LmModel& m, std::vector<LmItem>& items, int32_t prefix,
                                  int32_t T_max, int32_t A_max, std::vector<int32_t>& first) {
  const HParams& hp = m.hp;
  const auto n = static_cast<int32_t>(items.size());
  if (!encdec::reset_graph_ctx(s.ctx, 32u << 20)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const BatchedPrefillGraph g =
      build_prefill_graph_batched(s.ctx, m.w, hp, s.kv_batched, T_max, A_max, n, s.flash_dec);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (!alloc_batched(s.sched, g.graph)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  std::vector<PrefillRows> rows(items.size());
  for (size_t b = 0; b < items.size(); ++b) {
    const LmItem& x = items[b];
    if (!x.valid) continue;
    // Points into the item, so `items` must stay unchanged until the inputs are uploaded.
    rows[b].prompt = &x.prompt;
    rows[b].audio = x.audio.data();
    rows[b].at = x.audio_at;
    if (x.audio_at.empty())
      for (int32_t i = 0; i < x.n_audio; ++i) rows[b].at.push_back(prefix + i);
  }
  upload_prefill_inputs(g, rows, hp.dec_hidden, T_max);
  set_threads(s, m);
  if (backend::sched_compute(s.sched, g.graph, s.base->n_threads, s.base->thread_choice) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  first.resize(items.size());
  ggml_backend_tensor_get(g.argmax, first.data(), 0, first.size() * sizeof(int32_t));
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// A prompt that is too long refuses its own item and lets the others go on; a failed allocation or
// compute ends the whole batch. The statistics must come in zeroed, since n_valid and longest
// build on what they hold.
transcribe_status decode_batch(LmSession& s, const LmModel& m, std::vector<LmItem>& items, int32_t prefix_len,
                               const LmWording& say, LmBatchStats& out) {
  const HParams& hp = m.hp;
  const auto n = static_cast<int32_t>(items.size());
  const int32_t n_ctx_eff = effective_context(s.base->n_ctx, hp.dec_max_position_embeddings);
  // A_max starts at 1 so that the graph's audio dimension is not zero when the items carry no
  // audio rows.
  int32_t T_max = 0, A_max = 1;
  for (int32_t b = 0; b < n; ++b) {
    LmItem& x = items[static_cast<size_t>(b)];
    if (!x.valid) continue;
    const auto T = static_cast<int32_t>(x.prompt.size());
    if (T + m.reserve > n_ctx_eff) {
      log_error(TRANSCRIBE_STATUS_AUDIO_TOO_LONG, say.batch_too_long, b, x.n_audio, T - x.n_audio, n_ctx_eff, T + m.reserve);
      x.valid = 0;
      x.status = TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
      continue;
    }
    T_max = std::max(T_max, T);
    A_max = std::max(A_max, x.n_audio);
    ++out.n_valid;
  }
  out.T_max = T_max;
  out.A_max = A_max;
  if (T_max == 0) return TRANSCRIBE_STATUS_OK;
  // The longest prompt sets one limit for all items: with a context of 4096, a T_max of 3500 and a
  // budget of 1024, even a short prompt gets at most 596 new tokens.
  const int32_t max_new = std::min(std::max(m.budget, m.reserve), n_ctx_eff - T_max);
  const int32_t kv_len = cache_rows(T_max + max_new, n_ctx_eff);
  // Unlike ready_cache, this wants an exact match of item count and rows; a larger batched cache
  // is not reused.
  if (s.kv_batched.k != nullptr && s.kv_batched_n_seq == n && s.kv_batched_n_ctx == kv_len) {
    ggml_backend_buffer_clear(s.kv_batched.buffer.get(), 0);
  } else {
    causal_lm::kv_free(s.kv_batched);
    if (!causal_lm::kv_init_batched(s.kv_batched, m.primary, kv_len, hp.dec_n_kv_heads, hp.dec_head_dim,
                                    hp.dec_n_layers, n, s.base->kv_type == 1 ? 0 : 1))
      return log_error(TRANSCRIBE_STATUS_OUT_OF_MEMORY, say.batch_kv_alloc, kv_len, n);
    // The shape is recorded only once the allocation has succeeded, since the next call relies on
    // it when deciding on reuse.
    s.kv_batched_n_seq = n;
    s.kv_batched_n_ctx = kv_len;
  }
  out.kv_len = kv_len;
  std::vector<int32_t> first;
  const int64_t t0 = ggml_time_us();
  if (transcribe_status st = prefill_batched(s, m, items, prefix_len, T_max, A_max, first); st != TRANSCRIBE_STATUS_OK)
    return st;
  out.prefill_us = ggml_time_us() - t0;
  causal_lm::BatchState state;
  std::vector<std::vector<int32_t>> generated(static_cast<size_t>(n));
  for (int32_t b = 0; b < n; ++b) {
    const LmItem& x = items[static_cast<size_t>(b)];
    state.active.push_back(x.valid);
    state.last_token.push_back(first[static_cast<size_t>(b)]);
    // Each item goes on from its own prompt length, not from T_max: prompts of 80 and 100 tokens
    // start at 80 and 100.
    state.n_past.push_back(static_cast<int32_t>(x.prompt.size()));
    if (x.valid) generated[static_cast<size_t>(b)].push_back(first[static_cast<size_t>(b)]);
  }
  // Drops the prefill graph, which is fine by now: its tokens are in `first` and its keys and
  // values in the batched cache.
  if (!encdec::reset_graph_ctx(s.ctx, 16u << 20)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const BatchedStepGraph g = build_step_graph_batched(s.ctx, m.w, hp, s.kv_batched, kv_len, n, s.flash_dec);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (!alloc_batched(s.sched, g.graph)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  // These fields point at tensors of the step graph, so the graph context must not be reset until
  // the loop has finished.
  EncDecStepIO io;
  io.token_ids = g.input_ids;
  io.pos_ids = g.position;
  io.kv_idx = g.kv_idx;
  io.self_mask = g.mask;
  io.next_tokens = g.argmax;
  io.graph = g.graph;
  causal_lm::DecodeStats stats;
  std::vector<uint8_t> truncated;
  set_threads(s, m);
  if (transcribe_status st = causal_lm::decode_batched(s.base, s.sched, io, n, kv_len, hp.eos_id, max_new, state,
                                                       generated, &stats, &truncated);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  for (size_t b = 0; b < items.size(); ++b) {
    // The length is taken before the tokens are moved out on the next line. A refused item was
    // given no first token above.
    out.longest = std::max(out.longest, static_cast<int32_t>(generated[b].size()));
    items[b].generated = std::move(generated[b]);
    items[b].truncated = truncated[b];
  }
  out.steps = stats.n_steps;
  out.loop_us = stats.elapsed_us;
  return TRANSCRIBE_STATUS_OK;
}

void push_batch_results(transcribe_session& s, std::vector<LmItem>& items, int64_t mel_us, int64_t enc_us,
                        int64_t dec_us,
                        const std::function<void(UtteranceResult&, int32_t, std::vector<int32_t>)>& fill) {
  int64_t share = 0;
  for (const LmItem& it : items) share += it.valid ? 1 : 0;
  // The times are split among answered items alone: 900 µs over 4 items, one of them refused,
  // gives 300 each. Integer division drops any remainder.
  share = std::max<int64_t>(share, 1);
  for (size_t i = 0; i < items.size(); ++i) {
    LmItem& it = items[i];
    UtteranceResult entry;
    if (!it.valid) {
      entry.status = static_cast<uint32_t>(it.status);
    } else {
      // `fill` runs before the status and times are set because it may replace the whole entry, as
      // fill_plain_result does; the other order would lose them.
      fill(entry, static_cast<int32_t>(i), std::move(it.generated));
      if (it.truncated != 0) {
        entry.status = TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
        s.was_truncated = true;
      }
      entry.mel_us = mel_us / share;
      entry.encode_us = enc_us / share;
      entry.decode_us = dec_us / share;
    }
    // Refused items get an entry too, so the results line up with the utterances.
    s.batch_results.push_back(std::move(entry));
  }
}

// Removes at most one end token, and only from the end. A cut answer has none there and is decoded
// whole; an empty one decodes zero tokens.
std::string answer_text(const Tokenizer& tok, int32_t eos_id, std::vector<int32_t> generated) {
  if (!generated.empty() && generated.back() == eos_id) generated.pop_back();
  return tok.decode(generated.data(), static_cast<int32_t>(generated.size()));
}

void fill_plain_result(UtteranceResult& r, const Tokenizer& tok, int32_t eos_id, std::vector<int32_t> generated,
                       int64_t end_ms) {
  // Starting from a fresh record clears whatever `r` held, so values a caller wants to keep, such
  // as times, have to be set afterwards.
  r = UtteranceResult{};
  r.raw_text = answer_text(tok, eos_id, std::move(generated));
  r.full_text = r.raw_text;
  r.has_result = true;
  SegmentRecord seg;
  seg.text = r.full_text;
  seg.t1_ms = end_ms;
  r.segments.push_back(std::move(seg));
}

}  // namespace transcribe::audio_lm
