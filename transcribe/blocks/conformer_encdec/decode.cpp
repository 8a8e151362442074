// From encoder states to text: cache, cross keys and values, the prompt
// prefill and greedy decoding (a graph per token on CPU-type backends, one
// reused step graph elsewhere).
#include <algorithm>
#include <cmath>
#include <limits>

#include "blocks/conformer_encdec/model.hpp"
#include "blocks/dump.hpp"
#include "core/log.hpp"

namespace transcribe::conformer_encdec {

namespace {

// Turns the encoder states in s.encoder_host into text. decode first computes the cross keys and
// values, then runs the whole prompt to get the first token, and Decoding extends it greedily
// until the end token, the budget or a full cache. finish then turns the ids into text, for the
// session or for one utterance of a batch. The graphs are built one after another in s.graph, so
// tensors of one must be read before the next is built; what has to last between them lives in
// s.kv.
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;
constexpr auto kWarn = TRANSCRIBE_LOG_LEVEL_WARN;
constexpr size_t kSmallCtx = 4u << 20;
constexpr size_t kStepCtx = 8u << 20;
constexpr int32_t kBudget = 512;

bool compute(EncDecSession& s, ggml_cgraph* gf) { return backend::sched_compute(s.sched, gf, s.n_threads, s.thread_choice) == GGML_STATUS_SUCCESS; }

// The scheduler must let go of the previous graph before it places a new one. Inputs can be
// uploaded only after this, since their tensors have no memory before.
bool alloc(EncDecSession& s, ggml_cgraph* gf) {
  ggml_backend_sched_reset(s.sched);
  return ggml_backend_sched_alloc_graph(s.sched, gf);
}

bool aborted(EncDecSession& s) {
  if (s.abort_callback == nullptr || !s.abort_callback(s.abort_user_data)) return false;
  s.was_aborted = true;
  return true;
}

int32_t read_i32(ggml_tensor* t) {
  int32_t v = 0;
  ggml_backend_tensor_get(t, &v, 0, sizeof v);
  return v;
}

// Row r starts r * nb[1] bytes in, so with 4 rows the last one starts at 3 * nb[1]. On a tie the
// lowest id wins, as max_element returns the first maximum.
int32_t last_row_argmax(ggml_tensor* logits, int32_t rows) {
  const int64_t V = logits->ne[0];
  std::vector<float> row(static_cast<size_t>(V));
  ggml_backend_tensor_get(logits, row.data(), static_cast<size_t>(rows - 1) * logits->nb[1], row.size() * sizeof(float));
  return static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
}

// Row i is the token that looks and column j the one looked at: with n = 3, row 1 is 0, 0, -1e9.
// The mask must hold n * n floats.
void upload_causal_mask(ggml_tensor* mask, int32_t n) {
  std::vector<float> m(static_cast<size_t>(n) * n);
  for (int32_t i = 0; i < n; ++i)
    for (int32_t j = 0; j < n; ++j) m[static_cast<size_t>(i) * n + j] = j <= i ? 0.0f : -1e9f;
  ggml_backend_tensor_set(mask, m.data(), 0, m.size() * sizeof(float));
}

void dump_prefill(const cross_decoder::DecoderGraph& g) {
  if (!debug::dump_enabled()) return;
  debug::dump_tensor("dec.token_emb", g.token_emb, "decoder.embedding");
  debug::dump_tensor("dec.pos_emb", g.pos_emb, "decoder.position_embedding");
  debug::dump_tensor("dec.embed_norm", g.embed_norm, "decoder.embed_norm");
  char name[64], stage[64];
  for (size_t l = 0; l < g.block_out.size(); ++l) {
    if (g.block_out[l] != nullptr) {
      std::snprintf(name, sizeof name, "dec.block.%zu.out", l);
      std::snprintf(stage, sizeof stage, "decoder.block%zu.out", l);
      debug::dump_tensor(name, g.block_out[l], stage);
    }
    const struct {
      const std::vector<ggml_tensor*>& v;
      const char* what;
      const char* dump;
    } taps[] = {{g.self_attn_out, "self_attn", "self_attn"}, {g.cross_attn_out, "cross_attn", "cross_attn"},
                {g.ffn_out, "ffn", "ffn"}};
    for (const auto& t : taps) {
      // A tap list may be shorter than block_out or have gaps, so each entry is checked on its
      // own.
      if (l >= t.v.size() || t.v[l] == nullptr) continue;
      std::snprintf(stage, sizeof stage, "decoder.layer%zu.%s", l, t.dump);
      debug::dump_tensor(ggml_get_name(t.v[l]), t.v[l], stage);
    }
  }
  debug::dump_tensor("dec.out_before_head", g.out_before_head, "decoder.out_before_head");
  debug::dump_tensor("dec.logits_raw", g.logits_raw, "decoder.logits_raw");
  debug::dump_tensor("dec.logits", g.logits, "decoder.logits");
}

// State of one greedy decoding, shared by both loops. cur is the newest token, chosen but not yet
// written to the cache; tokens holds the output without the end token, and budget counts the token
// from the prompt as well. It is built as an aggregate, so the order of the fields matters to
// decode.
struct Decoding {
  EncDecSession& s;
  const EncDecModel& m;
  const char* who;
  int32_t T;
  int32_t n_p;
  int32_t budget = 0;
  int32_t eos = -1;
  int32_t cur = -1;
  std::vector<int32_t> tokens;

  // A decoding that stopped on anything but the end token was cut off. The check of the flag keeps
  // the warning from appearing twice.
  void note_truncation() {
    if (s.was_truncated || cur == eos) return;
    s.was_truncated = true;
    say(kWarn, *m.family, m.family->say->truncated, static_cast<int>(tokens.size()), s.kv.n_ctx);
  }

  // A graph per token over the rows written so far.
  transcribe_status per_token() {
    const cross_decoder::Decoder& d = m.decoder;
    // Reserves for the largest step, with the cache all but full, so that the growing graphs of
    // the loop need no new buffers. A failure here is ignored, since every step allocates for
    // itself anyway.
    if (encdec::reset_graph_ctx(s.graph, kSmallCtx)) {
      const cross_decoder::DecoderGraph r =
          cross_decoder::build_decoder_graph_kv(s.graph, d, s.kv, 1, s.kv.n_ctx - 1, T, true, s.decoder_flash);
      if (r.graph != nullptr) ggml_backend_sched_reserve(s.sched, r.graph);
    }
    // The prompt pass has already produced one token, so a budget below two leaves nothing to do.
    if (budget < 2 || cur == eos) return TRANSCRIBE_STATUS_OK;
    for (int32_t i = 0;; ++i) {
      if (aborted(s)) return TRANSCRIBE_STATUS_ABORTED;
      // The prompt fills rows 0 to n_p - 1, so after a prompt of 4 tokens the first generated one
      // goes to row 4.
      const int32_t pos = n_p + i;
      if (pos >= s.kv.n_ctx) {
        say(kWarn, *m.family, m.family->say->cache_full, pos);
        break;
      }
      if (!encdec::reset_graph_ctx(s.graph, kSmallCtx)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
      const cross_decoder::DecoderGraph g =
          cross_decoder::build_decoder_graph_kv(s.graph, d, s.kv, 1, pos, T, true, s.decoder_flash);
      if (g.graph == nullptr || g.argmax == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
      if (!alloc(s, g.graph)) return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
      ggml_backend_tensor_set(g.token_ids, &cur, 0, sizeof cur);
      ggml_backend_tensor_set(g.pos_ids, &pos, 0, sizeof pos);
      if (!compute(s, g.graph)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
      // Moved on only after the compute succeeded, so the counters never cover a row that was not
      // written.
      s.kv.n_past = s.kv.n_filled = pos + 1;
      cur = read_i32(g.argmax);
      if (cur == eos) break;
      tokens.push_back(cur);
      // After pass i there are i + 2 tokens, counting the one from the prompt: a budget of 5 ends
      // at i = 3.
      if (i + 2 >= budget) break;
    }
    return TRANSCRIBE_STATUS_OK;
  }

  // One step graph, allocated once, reused for every token.
  transcribe_status step_graph() {
    // The graph has a fixed view of the cache, so it must cover prompt and budget from the start.
    // 10 prompt tokens and a budget of 512 give 1024 rows, cut to the cache size if that is
    // smaller.
    int32_t max_n_kv = 1024;
    while (max_n_kv < n_p + budget) max_n_kv *= 2;
    max_n_kv = std::min(max_n_kv, s.kv.n_ctx);
    if (!encdec::reset_graph_ctx(s.graph, kStepCtx)) {
      say(kErr, *m.family, m.family->say->step_ctx);
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    const cross_decoder::StepGraph g =
        cross_decoder::build_step_graph(s.graph, m.decoder, s.kv, max_n_kv, T, s.decoder_flash);
    if (g.graph == nullptr || g.argmax == nullptr) {
      log_printf(kErr, "%s run: build_step_graph failed", who);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    if (!alloc(s, g.graph)) {
      log_printf(kErr, "%s run: step graph allocation failed — out of memory.", who);
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
    // The view includes rows not written yet, so all start at -inf and only the prompt's rows are
    // opened.
    std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv),
                                  ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
    for (int32_t i = 0; i < std::min(n_p, max_n_kv); ++i) mask[static_cast<size_t>(i)] = ggml_fp32_to_fp16(0.0f);
    if (budget < 2 || cur == eos) return TRANSCRIBE_STATUS_OK;
    const int32_t limit = std::max(max_n_kv, n_p);
    // count is the number of tokens there will be after the pass, the prompt's included, so it
    // starts at 2; a budget of 5 allows four passes.
    for (int32_t pos = n_p, count = 2;; ++pos, ++count) {
      if (aborted(s)) return TRANSCRIBE_STATUS_ABORTED;
      // pos is an index into the mask and the cache rows, so the loop has to stop before it leaves
      // the view.
      if (pos >= limit) {
        say(kWarn, *m.family, m.family->say->view_full, max_n_kv, pos);
        break;
      }
      const int64_t row = pos;
      ggml_backend_tensor_set(g.token_id, &cur, 0, sizeof cur);
      ggml_backend_tensor_set(g.pos_id, &pos, 0, sizeof pos);
      ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
      // The row is opened before the compute because the token also attends to itself. Earlier
      // rows stay open, so the mask only ever grows.
      mask[static_cast<size_t>(pos)] = ggml_fp32_to_fp16(0.0f);
      ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
      if (const ggml_status r = backend::sched_compute(s.sched, g.graph, s.n_threads, s.thread_choice); r != GGML_STATUS_SUCCESS) {
        say(kErr, *m.family, m.family->say->step_compute, static_cast<int>(r), pos);
        return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
      }
      s.kv.n_past = s.kv.n_filled = pos + 1;
      cur = read_i32(g.argmax);
      if (cur == eos) break;
      tokens.push_back(cur);
      if (budget <= count) break;
    }
    return TRANSCRIBE_STATUS_OK;
  }
};

}  // namespace

// The session can lower the model's limit but not raise it: with a limit of 1024, a setting of 448
// gives 448, while 0 or 4096 gives 1024. A model that states no limit counts as 1024.
int32_t session_context(const EncDecSession& s, const EncDecModel& m) {
  int32_t n_ctx = m.max_positions > 0 ? m.max_positions : 1024;
  if (s.n_ctx >= 1 && s.n_ctx < n_ctx) n_ctx = s.n_ctx;
  return n_ctx;
}

// A prompt that fills the context exactly still passes; it leaves a budget of zero, and only the
// token from the prompt pass is produced.
transcribe_status check_prompt_fits(const EncDecSession& s, const EncDecModel& m, size_t n_prompt) {
  const int32_t n_ctx = session_context(s, m);
  if (static_cast<size_t>(n_ctx) >= n_prompt) return TRANSCRIBE_STATUS_OK;
  log_printf(kErr, "%s run: session n_ctx (%d) is below the prompt's %zu tokens", m.family->who, n_ctx, n_prompt);
  return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
}

transcribe_status decode(EncDecSession& s, const EncDecModel& m, const std::vector<int32_t>& prompt, int32_t T,
                         bool keep_special) {
  const char* who = m.family->who;
  const auto n_p = static_cast<int32_t>(prompt.size());
  // A cache kept from a batch may hold fewer positions than the prompt.
  if (s.kv.buffer == nullptr || s.kv.t_enc != T || s.kv.n_ctx < n_p) {
    // The cross part is laid out for exactly T frames, so audio of another length needs a new
    // cache, even a shorter one.
    cross_decoder::kv_cache_free(s.kv);
    const cross_decoder::Decoder& d = m.decoder;
    if (!cross_decoder::kv_cache_init(s.kv, s.backends.primary, session_context(s, m), T, d.width,
                               static_cast<int32_t>(d.layers.size()), cache_type(s.kv_type), who)) {
      say(kErr, *m.family, m.family->say->kv_alloc, session_context(s, m), T, d.width,
          static_cast<int>(d.layers.size()));
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
  }
  s.kv.n_past = s.kv.n_filled = 0;
  // Set again only after the cross graph has run, so a failure in between cannot pass off the keys
  // of earlier audio as current.
  s.kv.cross_ready = false;

  const int64_t t_dec = ggml_time_us();
  if (!encdec::reset_graph_ctx(s.graph, kSmallCtx)) {
    say(kErr, *m.family, m.family->say->cross_ctx);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  const cross_decoder::DecoderGraph cross = cross_decoder::build_cross_kv_graph(s.graph, m.decoder, s.kv, T);
  if (cross.graph == nullptr) {
    log_printf(kErr, "%s run: build_cross_kv_graph failed", who);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (!alloc(s, cross.graph)) {
    say(kErr, *m.family, m.family->say->cross_alloc);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  // The byte count comes from the tensor, so encoder_host must already hold the states of all T
  // frames.
  ggml_backend_tensor_set(cross.encoder_out, s.encoder_host.data(), 0, ggml_nbytes(cross.encoder_out));
  if (const ggml_status r = backend::sched_compute(s.sched, cross.graph, s.n_threads, s.thread_choice); r != GGML_STATUS_SUCCESS) {
    log_printf(kErr, "%s run: cross_kv compute failed (%d)", who, static_cast<int>(r));
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  s.kv.cross_ready = true;

  if (!encdec::reset_graph_ctx(s.graph, kSmallCtx)) {
    say(kErr, *m.family, m.family->say->prompt_ctx);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  const bool dumps = debug::dump_enabled();
  const cross_decoder::DecoderGraph g =
      cross_decoder::build_decoder_graph_kv(s.graph, m.decoder, s.kv, n_p, 0, T, !dumps, s.decoder_flash);
  if (g.logits == nullptr || g.graph == nullptr) {
    log_printf(kErr, "%s run: build_decoder_graph_kv (prompt) failed", who);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (!alloc(s, g.graph)) {
    say(kErr, *m.family, m.family->say->prompt_alloc);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  std::vector<int32_t> pos(prompt.size());
  for (int32_t i = 0; i < n_p; ++i) pos[static_cast<size_t>(i)] = i;
  ggml_backend_tensor_set(g.token_ids, prompt.data(), 0, prompt.size() * sizeof(int32_t));
  ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  // A single token has no later one to hide, and the graph may come without a mask tensor, so the
  // upload is skipped in both cases.
  if (ggml_tensor* mask = cross_decoder::find_causal_mask(s.graph); n_p >= 2 && mask != nullptr)
    upload_causal_mask(mask, n_p);
  if (const ggml_status r = backend::sched_compute(s.sched, g.graph, s.n_threads, s.thread_choice); r != GGML_STATUS_SUCCESS) {
    log_printf(kErr, "%s run: decoder prompt compute failed (%d)", who, static_cast<int>(r));
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // Has to come before the decoding loops, which rebuild s.graph and so drop the tensors dumped
  // here.
  dump_prefill(g);

  s.kv.n_past = s.kv.n_filled = n_p;
  // finish appends its segment to the session, so the results of an earlier run are cleared
  // before.
  s.reset_results();
  Decoding dec{s, m, who, T, n_p, 0, -1, -1, {}};
  // Prompt and output share the cache: 1024 positions and a prompt of 10 allow the full 512, while
  // 448 positions leave 438.
  dec.budget = std::min(kBudget, s.kv.n_ctx - n_p);
  dec.eos = m.eos_id;
  // With dumps on, or without an argmax node, the first token is chosen on the host from the
  // logits of the last prompt row.
  dec.cur = (!dumps && g.argmax != nullptr) ? read_i32(g.argmax) : last_row_argmax(g.logits, n_p);
  if (dec.cur != dec.eos) dec.tokens.push_back(dec.cur);
  const bool per_token = per_token_kind(m.selection.primary_kind) && !s.force_step_graph;
  const transcribe_status st = per_token ? dec.per_token() : dec.step_graph();
  // After an abort or an error the last token says nothing about truncation, so only a normal end
  // is examined.
  if (st == TRANSCRIBE_STATUS_OK) dec.note_truncation();
  s.decode_us = ggml_time_us() - t_dec;
  // Also runs when the loop failed or was aborted, so the text decoded so far is kept along with
  // the error status.
  finish(s, m, dec.tokens, keep_special, s.audio_ms, nullptr);
  if (st != TRANSCRIBE_STATUS_OK) return st;
  return s.was_truncated ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
}

// Multiplying before dividing keeps the milliseconds: 24000 samples at 16000 Hz give 1500.
// Fractions are cut off, and a model without a rate counts as 16000 Hz.
int64_t audio_ms(const EncDecModel& m, int64_t n_samples) {
  const int64_t rate = m.capabilities.sample_rate > 0 ? m.capabilities.sample_rate : 16000;
  return n_samples * 1000 / rate;
}

// Writes to the session when out is null and otherwise to out alone. With no tokens it changes
// neither, so has_result keeps the value it had.
void finish(transcribe_session& s, const EncDecModel& m, const std::vector<int32_t>& tokens, bool keep_special,
            int64_t audio_ms, UtteranceResult* out) {
  if (tokens.empty()) return;
  const Tokenizer& tok = m.tokenizer_;
  std::vector<int32_t> shown;
  // Control tokens are left out only if the family wants that and the caller did not ask to keep
  // them; raw_text is decoded from all ids either way.
  for (int32_t id : tokens)
    if (!m.family->drop_control_tokens || keep_special || !tok.is_control(id)) shown.push_back(id);
  const std::string raw = tok.decode(tokens.data(), static_cast<int32_t>(tokens.size()));
  std::string text = tok.decode(shown.data(), static_cast<int32_t>(shown.size()));
  // Only one leading space is removed; any further ones belong to the text.
  if (!text.empty() && text[0] == ' ') text.erase(0, 1);
  // The models time nothing finer: the one segment spans the audio.
  SegmentRecord seg;
  seg.text = text;
  seg.t1_ms = audio_ms;
  if (out == nullptr) {
    s.raw_text = raw;
    s.segments.push_back(seg);
    s.full_text = text;
    s.timestamp_kind = 0;
    s.has_result = true;
    return;
  }
  out->raw_text = raw;
  out->segments.push_back(seg);
  out->full_text = text;
  out->timestamp_kind = 0;
  out->has_result = true;
}

}  // namespace transcribe::conformer_encdec
