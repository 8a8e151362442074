// The compute steps every streaming Moonshine path shares: encoding a window
// of samples, adapting frames, preparing the cache and the greedy decoder.
#include <algorithm>
#include <numeric>

#include "blocks/dump.hpp"
#include "blocks/encdec_dumps.hpp"
#include "core/log.hpp"
#include "ggml-backend.h"
#include "moonshine_streaming/graphs.hpp"
#include "moonshine_streaming/model.hpp"

namespace transcribe::moonshine_streaming {
namespace {

transcribe_status oom(const char* text) {
  log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", text);
  return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

bool compute(MoonshineStreamingSession& s, ggml_cgraph* g) {
  return backend::sched_compute(s.sched, g, s.n_threads, s.thread_choice) == GGML_STATUS_SUCCESS;
}

// What stays the same over all steps of one decode; the position and the current token change and
// are passed to decode_step separately. It holds references, so it must not outlive the session or
// the model.
struct DecodeState {
  MoonshineStreamingSession& s;
  const MoonshineStreamingModel& m;
  int32_t T;
  bool dump;
};

// Feeds one token at position n_past and returns the greedy choice for the following position in
// next. The graph is rebuilt for each token; what carries over between steps is the KV cache. On
// failure neither n_past nor the cache's count moves.
transcribe_status decode_step(DecodeState& d, int32_t& n_past, int32_t token, bool dump_step, const char* dump_name,
                              int32_t& next) {
  MoonshineStreamingSession& s = d.s;
  const MoonshineStreamingModel& m = d.m;
  if (!encdec::reset_graph_ctx(s.graph, 4u << 20))
    return oom("moonshine_streaming decode: compute context allocation failed (step) — out of memory.");
  DecoderGraph g = build_decoder_kv(s.graph, decoder_stack(m.weights, m.hparams), s.kv_cache, 1, n_past, d.T,
                                    !dump_step, s.flash_decoder);
  if (g.logits == nullptr || g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph))
    return oom("moonshine_streaming decode: step graph allocation failed — out of memory.");
  // The inputs have storage only after the graph was allocated, so both uploads have to stay below
  // that call.
  ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
  ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof n_past);
  if (!compute(s, g.graph)) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming decode: decoder compute failed (n_past=%d)", n_past);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // Dumps read tensors of the graph that has just run, so they must happen before the next step
  // resets the graph context.
  if (dump_step && debug::dump_enabled()) {
    encdec::dump_decoder_step(g, &dump_layer_selected);
  } else if (dump_name != nullptr && d.dump) {
    debug::dump_tensor(dump_name, g.logits_raw, "decoder.logits_raw.gen");
  }
  // If the graph carries an argmax node, a single integer is read back; otherwise a row of logits
  // is fetched and scanned here.
  if (g.argmax != nullptr) {
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
  } else {
    const int64_t V = g.logits->ne[0];
    std::vector<float> row(static_cast<size_t>(V));
    // The offset picks the last row of V logits. With V = 100 and three rows it would start at
    // float 200; with a single row it is 0.
    ggml_backend_tensor_get(g.logits, row.data(), static_cast<size_t>(ggml_nelements(g.logits) - V) * sizeof(float),
                            row.size() * sizeof(float));
    // max_element returns the first of equal maxima, so a tie goes to the lowest token id.
    next = static_cast<int32_t>(std::max_element(row.begin(), row.end()) - row.begin());
  }
  // The caller's counter and the cache's count advance together, and only after the step has
  // succeeded.
  n_past += 1;
  s.kv_cache.n_past = n_past;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Returns a copy whose length is a multiple of F. With n = 1000 and F = 80 the result has 13 * 80
// = 1040 samples: the first 960 are copied and the last 80 are zero. An F below 1 gives a plain
// copy, which encode_window then rejects.
std::vector<float> copy_padded(const float* pcm, int64_t n, int32_t F) {
  if (F < 1 || n % F == 0) return std::vector<float>(pcm, pcm + n);
  // The publisher's processor marks a last frame that is not whole as padding, and the class
  // zeroes what the embedder makes of it; a frame of zeros embeds to exactly zero here.
  std::vector<float> out(static_cast<size_t>((n / F + 1) * F), 0.0f);
  // Integer division makes n / F * F the end of the last whole frame, so samples of an unfinished
  // frame are left out.
  std::copy(pcm, pcm + n / F * F, out.begin());
  return out;
}

// Encodes n samples and returns T rows of enc_d_model floats in out. It knows nothing of stream
// positions: flush chooses the window and works out which rows are new. T and out are written only
// on success.
transcribe_status encode_window(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* samples,
                                int64_t n, bool dump, std::vector<float>& out, int32_t& T) {
  const HParams& hp = m.hparams;
  const int32_t F = hp.frame_len;
  if (F < 1 || n < 1 || n % F != 0 || n > INT32_MAX) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming encode_window: invalid n_samples=%lld (frame_len=%d)",
               static_cast<long long>(n), F);
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  const int64_t start = ggml_time_us();
  if (!encdec::reset_graph_ctx(s.graph, 16u << 20))
    return oom("moonshine_streaming encode_window: compute context allocation failed — out of memory.");
  EncoderGraph g = build_encoder(s.graph, m.weights, hp, n, s.flash_encoder);
  if (g.audio == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // The scheduler must exist before it is reset, and this is the first step of the offline path,
  // so it is made ready here.
  if (transcribe_status st = ensure_sched(s, m); st != TRANSCRIBE_STATUS_OK) return st;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph))
    return oom("moonshine_streaming encode_window: encoder graph allocation failed — out of memory.");
  ggml_backend_tensor_set(g.audio, samples, 0, static_cast<size_t>(n) * sizeof(float));
  // One T by T buffer serves all layers, since each upload copies it out before the next layer
  // overwrites it. sliding_windows holds two entries per layer, so layer 1 reads entries 2 and 3.
  std::vector<float> mask(static_cast<size_t>(g.T) * g.T);
  for (size_t l = 0; l < g.masks.size(); ++l) {
    fill_window_mask(g.T, hp.sliding_windows[2 * l], hp.sliding_windows[2 * l + 1], mask.data());
    ggml_backend_tensor_set(g.masks[l], mask.data(), 0, mask.size() * sizeof(float));
  }
  if (!compute(s, g.graph)) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming encode_window: encoder compute failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (dump && debug::dump_enabled()) {
    debug::dump_tensor("enc.audio.in", g.audio, "encoder.audio.in");
    debug::dump_tensor("enc.embedder.cmvn.out", g.cmvn, "encoder.embedder.cmvn");
    debug::dump_tensor("enc.embedder.comp.out", g.comp, "encoder.embedder.comp");
    debug::dump_tensor("enc.embedder.linear.out", g.linear, "encoder.embedder.linear");
    debug::dump_tensor("enc.embedder.conv1.out", g.conv1, "encoder.embedder.conv1");
    debug::dump_tensor("enc.embedder.conv2.out", g.conv2, "encoder.embedder.conv2");
    encdec::dump_layers(g.layers, "enc.block.%zu.out", "encoder.block%zu.out", &dump_layer_selected);
    debug::dump_tensor("enc.final", g.output, "encoder.final");
  }
  T = g.T;
  out.resize(static_cast<size_t>(T) * hp.enc_d_model);
  ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
  s.encode_us += ggml_time_us() - start;
  return TRANSCRIBE_STATUS_OK;
}

// Adapts T encoder rows, the first of which sits at absolute frame position offset. The offline
// path passes 0; the stream passes the number of frames already finished, so a frame gets the same
// position however the audio was cut. The time counts as decode time.
transcribe_status run_adapter(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, const float* rows,
                              int32_t T, int64_t offset, bool dump, std::vector<float>& out) {
  const HParams& hp = m.hparams;
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  if (T < 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // The position table has one row per frame position; no frame may read past it.
  if (offset < 0 || offset + T > hp.max_position_embeddings) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR,
               "moonshine_streaming adapter: frames %lld to %lld exceed the %d positions of the adapter table",
               static_cast<long long>(offset), static_cast<long long>(offset + T - 1), hp.max_position_embeddings);
    return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
  }
  const int64_t start = ggml_time_us();
  if (transcribe_status st = ensure_sched(s, m); st != TRANSCRIBE_STATUS_OK) return st;
  if (!encdec::reset_graph_ctx(s.graph, 4u << 20))
    return oom("moonshine_streaming adapter: compute context allocation failed — out of memory.");
  AdapterGraph g = build_adapter(s.graph, m.weights, hp, T);
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph))
    return oom("moonshine_streaming adapter: graph allocation failed — out of memory.");
  ggml_backend_tensor_set(g.input, rows, 0, static_cast<size_t>(T) * hp.enc_d_model * sizeof(float));
  std::vector<int32_t> pos(static_cast<size_t>(T));
  // An offset of 10 with T = 3 gives positions 10, 11 and 12. The range check above keeps the last
  // one inside the table, so the narrowing cast fits too.
  std::iota(pos.begin(), pos.end(), static_cast<int32_t>(offset));
  ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, pos.size() * sizeof(int32_t));
  if (!compute(s, g.graph)) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine_streaming adapter: compute failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (dump && debug::dump_enabled()) {
    debug::dump_tensor("adapter.pos_emb", g.pos_emb, "adapter.pos_emb");
    debug::dump_tensor("adapter.out", g.output, "adapter.out");
  }
  // The rows leave with the decoder's width, whereas the input rows had the encoder's.
  out.resize(static_cast<size_t>(T) * hp.dec_d_model);
  ggml_backend_tensor_get(g.output, out.data(), 0, out.size() * sizeof(float));
  s.decode_us += ggml_time_us() - start;
  return TRANSCRIBE_STATUS_OK;
}

// Makes the cache fit T encoder frames. The cross part has a fixed length, so only a cache with
// exactly this T is reused; a growing stream therefore gets a new one whenever T has changed.
transcribe_status ensure_kv_cache(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t T) {
  KvCache& kv = s.kv_cache;
  if (kv.buffer != nullptr && kv.n_cross == T) {
    // The memory is kept but its contents no longer count: self-attention restarts at 0 and the
    // cross part must be filled again before decode accepts it.
    kv.n_past = 0;
    kv.cross_ready = false;
    return TRANSCRIBE_STATUS_OK;
  }
  if (kv.buffer != nullptr) kv.reset();
  const HParams& hp = m.hparams;
  if (!kv.init(m.selection.primary, hp.max_position_embeddings, T, hp.dec_d_model, hp.dec_n_layers,
               kv_element_type(s.kv_type)))
    return oom("moonshine_streaming: KV cache allocation failed — out of memory.");
  return TRANSCRIBE_STATUS_OK;
}

// Decodes the whole transcript from the start token, whatever was decoded before. The cross part
// of the cache must already be filled for this T. Tokens are appended to s.tokens, so the caller
// has to clear earlier results first.
transcribe_status decode(MoonshineStreamingSession& s, const MoonshineStreamingModel& m, int32_t T, bool dump) {
  const HParams& hp = m.hparams;
  if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  if (!s.kv_cache.cross_ready) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (transcribe_status st = ensure_sched(s, m); st != TRANSCRIBE_STATUS_OK) return st;
  const int64_t start = ggml_time_us();
  // 24 tokens plus 6.5 a second of encoded audio.
  const uint64_t budget = 24 + 13ull * 4ull * static_cast<uint64_t>(hp.frame_len) * static_cast<uint64_t>(T) / 32000ull;
  // With frame_len 80 and T = 500, which is 160000 samples or 10 seconds, the budget is 24 + 65 =
  // 89. The position count bounds it, because the cache is created for that many positions.
  const auto cap = static_cast<int32_t>(std::min<uint64_t>(budget, static_cast<uint64_t>(hp.max_position_embeddings)));
  DecodeState d{s, m, T, dump};
  const int32_t eos = hp.eos_token_id;
  std::vector<int32_t> tokens;
  int32_t n_past = 0, last = 0;
  if (transcribe_status st = decode_step(d, n_past, hp.decoder_start_token_id, dump, nullptr, last);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (last != eos) {
    tokens.push_back(last);
    // The first step has already made n_past 1 and given one token, so both counts rise together
    // and at most cap tokens come out.
    while (last != eos && n_past < cap) {
      if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
      const char* name = n_past == 20 ? "dec.logits_raw.gen20" : nullptr;
      // last is both input and output here; that works because decode_step takes the token by
      // value and the result by reference.
      if (transcribe_status st = decode_step(d, n_past, last, false, name, last); st != TRANSCRIBE_STATUS_OK) return st;
      if (last != eos) tokens.push_back(last);
    }
    // The loop ended at the cap, not at the end token. The tokens so far are kept and the status
    // stays OK; run turns the flag into its own status.
    if (last != eos) {
      s.was_truncated = true;
      log_printf(TRANSCRIBE_LOG_LEVEL_WARN,
                 "moonshine run: output truncated at %d tokens — decode reached the %s (%d) before end-of-stream; the "
                 "transcript may be incomplete. See transcribe_capabilities.max_audio_ms.",
                 static_cast<int>(tokens.size()),
                 budget < static_cast<uint64_t>(hp.max_position_embeddings) ? "generation budget" : "position cap", cap);
    }
  }
  s.decode_us += ggml_time_us() - start;
  // The end token came first: no text is set and no segment or token is added.
  if (tokens.empty()) return TRANSCRIBE_STATUS_OK;
  const Tokenizer& tok = m.tokenizer_;
  encdec::set_text(s, tok.decode(tokens.data(), static_cast<int32_t>(tokens.size())));
  // back() relies on set_text having left at least one segment.
  s.segments.back().n_tokens = static_cast<int32_t>(tokens.size());
  for (int32_t id : tokens) {
    TokenRecord r;
    r.id = id;
    // Each record's text comes from decoding its id alone; the full text above was decoded from
    // the whole sequence.
    r.text = tok.decode(&id, 1);
    s.tokens.push_back(std::move(r));
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::moonshine_streaming
