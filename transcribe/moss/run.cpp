// One MOSS utterance: encode, prompt, a prefill in chunks, greedy steps over
// the key/value cache, and the transcript parsed into speaker turns.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>
#include <vector>

#include "blocks/audio_lm/decoder.hpp"
#include "blocks/audio_lm/driver.hpp"
#include "blocks/dump.hpp"
#include "core/backend.hpp"
#include "core/log.hpp"
#include "moss/model.hpp"
#include "moss/prompt.hpp"
#include "moss/run.hpp"
#include "moss/text.hpp"

namespace transcribe::moss {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

void upload(ggml_tensor* t, const void* data, size_t bytes) { ggml_backend_tensor_set(t, data, 0, bytes); }

// No callback means no cancelling. A true answer is also recorded in was_aborted, so the session
// shows the reason after the run has returned.
bool aborted(transcribe_session& s) {
  if (s.abort_callback == nullptr || !s.abort_callback(s.abort_user_data)) return false;
  s.was_aborted = true;
  return true;
}

// A cache of at least `rows` rows, cleared; grown, never shrunk.
transcribe_status ready_cache(MossSession& s, const MossModel& m, int32_t rows) {
  const MossHParams& hp = m.hparams;
  // A large enough cache is reused: its buffer is zeroed and both fill counters go back to 0
  // together, so no row of the previous utterance counts as filled.
  if (s.kv.k != nullptr && s.kv.n_ctx >= rows) {
    ggml_backend_buffer_clear(s.kv.buffer.get(), 0);
    s.kv.n_past = s.kv.n_filled = 0;
    return TRANSCRIBE_STATUS_OK;
  }
  // The old cache is released before the larger one is requested, so the two do not occupy backend
  // memory at once. After a failed allocation the old cache is gone too.
  causal_lm::kv_free(s.kv);
  if (causal_lm::kv_init(s.kv, m.backend_selection.primary, rows, hp.dec_n_kv_heads, hp.dec_head_dim, hp.dec_n_layers,
                         s.kv_type == 1 ? 0 : 1))
    return TRANSCRIBE_STATUS_OK;
  log_printf(kErr, "moss run: KV cache allocation failed (n_ctx=%d)", rows);
  return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

}  // namespace

void set_threads(MossSession& s, const MossModel&) {
  backend::set_sched_threads(s.sched, s.n_threads);
}

transcribe_status compute(MossSession& s, const MossModel&, ggml_cgraph* graph, const char* fail_line, int64_t& us) {
  return backend::compute_graph(s.sched, graph, s.n_threads, s.thread_choice, fail_line, us);
}

// The two branches meet at 64 audio tokens, where 2 * 64 + 128 is also 256; 65 tokens give 258 and
// 1000 give 2128. run() still caps the result by the room left in the context.
int32_t generation_budget(int32_t T_enc) { return T_enc > 64 ? 2 * T_enc + 128 : 256; }

int32_t session_context(int32_t n_ctx, int32_t model_ctx) {
  return n_ctx >= 1 && n_ctx < model_ctx ? n_ctx : model_ctx;
}

transcribe_status prefill_chunked(MossSession& s, const MossModel& m, const std::vector<int32_t>& ids,
                                  const std::vector<float>& dense, const std::vector<float>& keep, int32_t chunk,
                                  std::vector<float>& logits) {
  // Session and model are handed over as the views the shared audio_lm driver works on; the loop
  // over the chunks is the driver's.
  audio_lm::LmSession ls = audio_lm::lm_session_of(s);
  return audio_lm::prefill_chunked(ls, audio_lm::lm_model_of(m), ids, dense, keep, chunk, logits, "moss");
}

namespace {

// The whole prompt in one graph; with dumps on its stages are written.
transcribe_status prefill_whole(MossSession& s, const MossModel& m, const std::vector<int32_t>& ids,
                                const std::vector<float>& dense, const std::vector<float>& keep, bool dump,
                                std::vector<float>& logits, int64_t* compute_us) {
  const auto T = static_cast<int32_t>(ids.size());
  // The graph context is shared with the step graph of run(), so each reset discards the graph
  // built before it. Here it gets 16 MiB.
  if (!encdec::reset_graph_ctx(s.compute_ctx, 16u << 20)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const ChunkGraph g = build_decoder_chunk_graph(s.compute_ctx, m, s.kv, T, T, s.flash_dec, true, dump);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // The scheduler must drop the previous graph's allocation before it takes a new graph, and the
  // inputs have no memory to upload into until the allocation has succeeded.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  upload(g.input_ids, ids.data(), ids.size() * sizeof(int32_t));
  upload(g.audio_dense, dense.data(), dense.size() * sizeof(float));
  upload(g.keep_mask, keep.data(), keep.size() * sizeof(float));
  std::vector<int32_t> pos(static_cast<size_t>(T));
  std::vector<int64_t> rows(static_cast<size_t>(T));
  // The cache is empty at this point, so prompt token i has position i and is stored in cache row
  // i. Positions are 32-bit and row indices 64-bit, hence two vectors.
  for (int32_t i = 0; i < T; ++i) pos[static_cast<size_t>(i)] = i, rows[static_cast<size_t>(i)] = i;
  upload(g.positions, pos.data(), pos.size() * sizeof(int32_t));
  upload(g.kv_idx, rows.data(), rows.size() * sizeof(int64_t));
  // The mask has one half-float per pair of prompt tokens and grows with the square of the prompt:
  // 1000 tokens take 2 MB. The size_t cast keeps the product out of 32-bit arithmetic.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(T) * T);
  causal_lm::build_prefill_mask(mask.data(), T, T, 0);
  upload(g.attn_mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
  int64_t us = 0;
  if (transcribe_status st = compute(s, m, g.graph, "moss run: prefill compute failed", us); st != TRANSCRIBE_STATUS_OK)
    return st;
  if (compute_us != nullptr) *compute_us = us;
  // The counters move once the compute has succeeded, so a failed prefill leaves the cache marked
  // empty.
  s.kv.n_past = s.kv.n_filled = T;
  if (dump) {
    const char* last = g.block_last != nullptr ? ggml_get_name(g.block_last) : nullptr;
    const std::pair<const char*, ggml_tensor*> stages[] = {
        {"dec.token_emb", g.token_emb},           {"dec.audio_injected", g.audio_injected},
        {"dec.block.0", g.block0},                {"dec.block.last", g.block_last},
        {"dec.out_before_head", g.before_head},   {"dec.logits_raw", g.logits}};
    for (const auto& [tag, t] : stages)
      if (t != nullptr) debug::dump_tensor(t == g.block_last ? last : ggml_get_name(t), t, tag);
  }
  logits.resize(static_cast<size_t>(m.hparams.dec_vocab_size));
  // One row of vocabulary size is read from offset 0. It must be copied out here, because run()
  // resets the graph context and the scheduler for the step graph.
  ggml_backend_tensor_get(g.logits, logits.data(), 0, logits.size() * sizeof(float));
  return TRANSCRIBE_STATUS_OK;
}

// Removes the profiling callback on every way out of a run.
struct ProfileGuard {
  // A reference, so the destructor looks at the scheduler the session holds on exit. The
  // callback's user pointer leads into the RunProfile on run()'s stack; left installed, it would
  // be called with a dangling pointer by a later graph.
  const SchedPtr& sched;
  bool on;
  ~ProfileGuard() {
    if (on && sched != nullptr) ggml_backend_sched_set_eval_callback(sched, nullptr, nullptr);
  }
};

}  // namespace

transcribe_status run(transcribe_session* base, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  auto* s = static_cast<MossSession*>(base);
  if (s == nullptr || pcm == nullptr || n_samples < 1 || s->model == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto& m = *static_cast<const MossModel*>(s->model);
  if (m.backend_selection.backends.empty() || !m.frontend) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // Within this function the abort callback is asked here, before the encoder starts, and again
  // after each decoding step.
  if (aborted(*s)) return TRANSCRIBE_STATUS_ABORTED;
  debug::init_dump_dir();
  const bool dump = debug::dump_enabled(), profiling = env::flag("TRANSCRIBE_PERF_DEBUG");
  RunProfile prof;
  if (profiling) {
    // The callback needs a scheduler to attach to, so profiling makes sure of one before encode()
    // is called.
    if (transcribe_status st = ensure_scheduler(*s, m); st != TRANSCRIBE_STATUS_OK) return st;
    ggml_backend_sched_set_eval_callback(s->sched, profile_eval_callback, &prof.encode);
  }
  // Declared after prof and therefore destroyed before it: the callback is removed while the
  // profile it points to still exists.
  const ProfileGuard guard{s->sched, profiling};
  const MossHParams& hp = m.hparams;
  int32_t T_enc = 0;
  if (transcribe_status st = encode(*s, m, pcm, n_samples, s->audio, T_enc, &s->mel_us, &s->encode_us, true);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  const int64_t t_decode = ggml_time_us();
  // From here on the node times go to the decoder's profile instead of the encoder's.
  if (profiling) ggml_backend_sched_set_eval_callback(s->sched, profile_eval_callback, &prof.decode);
  std::vector<int32_t> prompt, positions;
  build_prompt(hp, T_enc, prompt, positions);
  // Each encoded audio row needs exactly one placeholder in the prompt. With unequal counts the
  // injection below could not pair rows and positions.
  if (static_cast<int32_t>(positions.size()) != T_enc) {
    log_printf(kErr, "moss run: audio_positions(%zu) != T_enc(%d)", positions.size(), T_enc);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  const auto T = static_cast<int32_t>(prompt.size());
  const int32_t ctx = session_context(s->n_ctx, hp.dec_max_position_embeddings);
  // Added in 64 bits so that the sum cannot overflow. With a context of 4096, a prompt of 3840
  // tokens just fits beside the 256 reserved ones and 3841 is refused.
  if (static_cast<int64_t>(T) + kReserve > ctx) {
    log_printf(kErr, "moss run: input too long — %d prompt + %d generation exceed the %d-token context.", T, kReserve,
               ctx);
    return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
  }
  // The check above leaves at least 256 tokens of room, so the cap cannot fall below that. With
  // T_enc = 1000, T = 1100 and a context of 2048, the budget of 2128 is cut to 948.
  const int32_t max_new = std::min(generation_budget(T_enc), ctx - T);
  const int32_t n_needed = T + max_new;
  const auto kv_len = static_cast<int32_t>(causal_lm::padded_kv_length(n_needed, ctx));
  if (transcribe_status st = ready_cache(*s, m, kv_len); st != TRANSCRIBE_STATUS_OK) return st;
  std::vector<float> dense, keep, logits;
  build_audio_injection(hp.dec_hidden, T, s->audio, positions, dense, keep);
  const int32_t chunk = causal_lm::prefill_chunk_size();
  if (T > chunk) {
    if (dump)
      log_printf(TRANSCRIBE_LOG_LEVEL_WARN,
                 "moss run: T_prompt=%d exceeds the %d-token prefill chunk — only dec.logits_raw is dumped (per-chunk "
                 "hidden states have no single-shot counterpart)",
                 T, chunk);
    // This figure is the wall time of the whole chunked call, whereas prefill_whole reports its
    // graph's compute time alone; the two are not directly comparable.
    const int64_t t0 = ggml_time_us();
    if (transcribe_status st = prefill_chunked(*s, m, prompt, dense, keep, chunk, logits); st != TRANSCRIBE_STATUS_OK)
      return st;
    prof.prefill_us = ggml_time_us() - t0;
  } else if (transcribe_status st = prefill_whole(*s, m, prompt, dense, keep, dump, logits, &prof.prefill_us);
             st != TRANSCRIBE_STATUS_OK) {
    return st;
  }
  // The prefill already yields the first answer token, so generated is not empty and back() is
  // valid in the loop. Among equal logits max_element takes the lowest id.
  std::vector<int32_t> generated{
      static_cast<int32_t>(std::max_element(logits.begin(), logits.end()) - logits.begin())};

  // The attention window is a power of two from 1024 up, capped by the cache: 1500 needed rows
  // give 2048, or 1536 if the cache has that many. It stays fixed, so one graph serves all steps.
  int32_t max_n_kv = 1024;
  while (max_n_kv < n_needed) max_n_kv *= 2;
  max_n_kv = std::min(max_n_kv, s->kv.n_ctx);
  if (!encdec::reset_graph_ctx(s->compute_ctx, 8u << 20)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const audio_lm::StepGraph g =
      audio_lm::build_step_graph(s->compute_ctx, m.weights.lm, m.lm_hp, s->kv, max_n_kv, s->flash_dec);
  if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_tensor* step_logits = ggml_graph_get_tensor(g.graph, "step.logits");
  debug::mark_output(step_logits);
  ggml_backend_sched_reset(s->sched);
  if (!ggml_backend_sched_alloc_graph(s->sched, g.graph)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  // The mask starts fully closed: minus infinity removes a cache row from the attention, 0 lets it
  // in. Rows are opened as they get filled.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), ggml_fp32_to_fp16(-INFINITY));
  const ggml_fp16_t open = ggml_fp32_to_fp16(0.0f);
  set_threads(*s, m);
  bool truncated = false;  // this utterance's answer was cut (the session's flag may hold an earlier one's)
  // p is both the position and the cache row of the token being fed, the last one generated. The
  // prompt holds rows 0 to T - 1, so it starts at T. If the prefill already chose the end token,
  // no step runs.
  for (int32_t p = T; generated.back() != hp.eos_id; ++p) {
    // The end token is tested first, in the loop condition, so an answer whose end token is
    // exactly the max_new-th is not reported as cut.
    if (static_cast<int32_t>(generated.size()) >= max_new || p == std::max(max_n_kv, T)) {
      truncated = s->was_truncated = true;
      log_printf(TRANSCRIBE_LOG_LEVEL_WARN, "moss run: output truncated at %d tokens",
                 static_cast<int>(generated.size()));
      break;
    }
    int64_t t0 = ggml_time_us();
    const int32_t token = generated.back();
    const int64_t row = p;
    upload(g.input_id, &token, sizeof token);
    upload(g.position, &p, sizeof p);
    upload(g.kv_idx, &row, sizeof row);
    // The first step opens the prompt's rows and the fed token's own; later steps add one row
    // each. With T = 300, entries 0 to 300 open first, then 301.
    if (p == T)
      std::fill_n(mask.begin(), std::min(T + 1, max_n_kv), open);
    else
      mask[static_cast<size_t>(p)] = open;
    upload(g.mask, mask.data(), mask.size() * sizeof(ggml_fp16_t));
    int64_t t1 = ggml_time_us();
    prof.input_us += t1 - t0;
    if (backend::sched_compute(s->sched, g.graph, s->n_threads, s->thread_choice) != GGML_STATUS_SUCCESS) {
      log_printf(kErr, "moss step: graph compute failed");
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    t0 = ggml_time_us();
    // t1 was taken before the compute and t0 after it, so the difference is this step's compute
    // time without the uploads.
    if (profiling) prof.step_us.push_back(t0 - t1);
    // This is the eighth step: eight tokens exist, the first of them from the prefill, and the
    // dumped logits choose the ninth.
    if (dump && generated.size() == 8 && step_logits != nullptr) {
      char name[48];
      std::snprintf(name, sizeof name, "dec.logits_raw.gen%d", 8);
      debug::dump_tensor(name, step_logits, "dec.logits_raw.gen");
    }
    t1 = ggml_time_us();
    // The graph picks the best token itself, so four bytes come back per step instead of a whole
    // row of logits.
    int32_t next = 0;
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
    prof.argmax_us += ggml_time_us() - t1;
    generated.push_back(next);
    s->kv.n_past = s->kv.n_filled = p + 2;
    // An abort returns before the tokens are decoded and stored, so the partial answer is dropped.
    if (aborted(*s)) return TRANSCRIBE_STATUS_ABORTED;
  }
  // The end token must not reach the tokenizer's text. A truncated answer ends in an ordinary
  // token, which stays.
  if (generated.back() == hp.eos_id) generated.pop_back();
  const std::string raw = m.tokenizer_.decode(generated.data(), static_cast<int32_t>(generated.size()));
  s->decode_us += ggml_time_us() - t_decode;
  if (profiling) {
    ggml_backend_sched_set_eval_callback(s->sched, nullptr, nullptr);
    print_run_profile(*s, prof, T, T_enc);
  }
  // The product is taken in 64 bits: at 16 kHz a 32-bit one would overflow after about 134
  // seconds. 24000 samples give 1500 ms.
  store_result(s, params, raw, static_cast<int64_t>(n_samples) * 1000 / hp.sample_rate);
  s->has_result = true;
  // A truncated answer has been stored like a complete one; the status alone tells the caller that
  // it was cut.
  return truncated ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::moss
