// One utterance: encode, fill the cross keys and values once, then decode
// greedily from the start token until end-of-stream or the position cap.
#include <algorithm>
#include <limits>

#include "blocks/dump.hpp"
#include "blocks/encdec_batch.hpp"
#include "blocks/encdec_dumps.hpp"
#include "core/log.hpp"
#include "ggml-backend.h"
#include "moonshine/graphs.hpp"
#include "moonshine/model.hpp"

namespace transcribe::moonshine {
namespace {

constexpr const char* kWho = "moonshine run";

transcribe_status oom(const char* text) {
  log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s", text);
  return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
}

// Ties go to the lowest index, so {0.1, 0.7, 0.7} gives 1. The row must hold at least one value,
// as an empty one would also give 0.
int32_t first_max(const float* row, int64_t n) { return static_cast<int32_t>(std::max_element(row, row + n) - row); }

// One decoder step through the full decoder graph; next gets the choice.
transcribe_status decode_token(MoonshineSession& s, const MoonshineModel& m, int32_t& n_past, int32_t token, bool first,
                               const char* dump_name, int32_t& next) {
  // The graph is built anew for each token because n_past is fixed into it when it is built.
  // decode_steps avoids that cost by feeding the row number as an input.
  if (!encdec::reset_graph_ctx(s.graph, 4u << 20))
    return oom("moonshine run: compute context allocation failed (step) — out of memory.");
  encdec::DecoderGraph g = encdec::build_decoder_kv(s.graph, decoder_stack(m.weights, m.hparams), s.cache, 1,
                                                    n_past, s.T_enc, !first, s.flash_decoder);
  // Only later steps need argmax in the graph, since the first one picks its token from the logits
  // on the host.
  if (g.graph == nullptr || g.logits == nullptr || (!first && g.argmax == nullptr)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // The order matters: the reset drops the previous graph's placement, the allocation gives the
  // inputs their memory, and only then can the token and its position be uploaded.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph))
    return oom("moonshine run: step graph allocation failed — out of memory.");
  ggml_backend_tensor_set(g.token_ids, &token, 0, sizeof token);
  ggml_backend_tensor_set(g.pos_ids, &n_past, 0, sizeof n_past);
  if (backend::sched_compute(s.sched, g.graph, s.n_threads, s.thread_choice) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine run: decoder compute failed (n_past=%d)", n_past);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (first && debug::dump_enabled()) {
    encdec::dump_decoder_step(g, nullptr);
  } else if (dump_name != nullptr) {
    debug::dump_tensor(dump_name, g.logits_raw, "decoder.logits_raw.gen");
  }
  if (first) {
    std::vector<float> out(static_cast<size_t>(ggml_nelements(g.logits)));
    ggml_backend_tensor_get(g.logits, out.data(), 0, out.size() * sizeof(float));
    const int64_t V = g.logits->ne[0];
    // The last V floats are the row of the newest position. With two rows of V = 4, the search
    // starts at 8 - 4 = 4.
    next = first_max(out.data() + out.size() - static_cast<size_t>(V), V);
  } else {
    ggml_backend_tensor_get(g.argmax, &next, 0, sizeof next);
  }
  // Advanced only after a successful compute, so an error leaves both counters at the last
  // finished position. The cache's count has to follow the caller's.
  n_past += 1;
  s.cache.n_past = n_past;
  return TRANSCRIBE_STATUS_OK;
}

// One step graph, fed a token and a cache row per step.
transcribe_status decode_steps(MoonshineSession& s, const MoonshineModel& m, int32_t max_pos, int32_t& n_past,
                               int32_t& last, std::vector<int32_t>& tokens) {
  const int32_t eos = m.hparams.eos_token_id;
  // The window doubles from 64 until it covers max_pos and is then cut to the rows the cache has.
  // With max_pos and n_ctx both 194 it goes 64, 128, 256 and ends at 194.
  int64_t max_n_kv = 64;
  while (max_n_kv < max_pos) max_n_kv *= 2;
  max_n_kv = std::min<int64_t>(max_n_kv, s.cache.n_ctx);
  if (!encdec::reset_graph_ctx(s.graph, 8u << 20))
    return oom("moonshine run: compute context allocation failed (step) — out of memory.");
  encdec::StepGraph g = encdec::build_step_graph(s.graph, decoder_stack(m.weights, m.hparams), s.cache,
                                 static_cast<int32_t>(max_n_kv), s.T_enc, s.flash_decoder);
  if (g.graph == nullptr || g.argmax == nullptr) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine run: build_step_graph failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph))
    return oom("moonshine run: step graph allocation failed — out of memory.");
  const ggml_fp16_t hidden = ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity());
  const ggml_fp16_t visible = ggml_fp32_to_fp16(0.0f);
  // The mask is added to the attention scores, so minus infinity removes a row and zero leaves it
  // as it is. All rows start hidden because those not yet written hold nothing that belongs to
  // this utterance.
  std::vector<ggml_fp16_t> mask(static_cast<size_t>(max_n_kv), hidden);
  // Opens the rows filled before this loop. Coming from run_one that is row 0, which holds the
  // start token.
  for (int32_t p = 0; p < n_past; ++p) mask[static_cast<size_t>(p)] = visible;
  // On entry to each pass, last is the newest chosen token and is not yet in the cache; the pass
  // feeds it at row n_past. If the first token was already end-of-stream, nothing is computed.
  while (n_past < max_pos && last != eos) {
    if (encdec::abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    // Can be reached only when the cache has fewer rows than max_pos. Leaving with an OK status is
    // deliberate control flow: last is not end-of-stream, so run_one reports the output as
    // truncated.
    if (n_past >= max_n_kv) {
      log_printf(TRANSCRIBE_LOG_LEVEL_DEBUG, "moonshine run: hit max_n_kv=%d at n_past=%d", static_cast<int>(max_n_kv),
                 n_past);
      break;
    }
    // The cache row and the position are the same number, but the row index is uploaded as 64 bits
    // and the position as 32, so each needs a variable of its own width.
    const int64_t row = n_past;
    ggml_backend_tensor_set(g.token_id, &last, 0, sizeof last);
    ggml_backend_tensor_set(g.pos_id, &n_past, 0, sizeof n_past);
    ggml_backend_tensor_set(g.kv_idx, &row, 0, sizeof row);
    // The row this step writes is opened before the compute, so the token can attend to itself. At
    // n_past = 5, rows 0 to 5 are visible and the rest stay hidden.
    mask[static_cast<size_t>(n_past)] = visible;
    ggml_backend_tensor_set(g.mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
    if (backend::sched_compute(s.sched, g.graph, s.n_threads, s.thread_choice) != GGML_STATUS_SUCCESS) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine run: step compute failed (n_past=%d)", n_past);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    n_past += 1;
    s.cache.n_past = n_past;
    ggml_backend_tensor_get(g.argmax, &last, 0, sizeof last);
    // End-of-stream is kept out of the text but stays in last, which ends the loop and tells
    // run_one that the utterance finished normally.
    if (last != eos) tokens.push_back(last);
  }
  return TRANSCRIBE_STATUS_OK;
}

// Turns the encoder output into the cross-attention keys and values held in the cache, so the
// decoder steps need not project it again for each token. It reads s.enc_out and s.T_enc, so
// encode must have succeeded and run_one must have stored the frame count.
transcribe_status fill_cross(MoonshineSession& s, const MoonshineModel& m) {
  if (!encdec::reset_graph_ctx(s.graph, 4u << 20))
    return oom("moonshine run: compute context allocation failed (cross_kv) — out of memory.");
  encdec::CrossKvGraph g =
      encdec::build_cross_kv(s.graph, decoder_stack(m.weights, m.hparams), s.cache, s.T_enc, "dec.encoder_out");
  if (g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph))
    return oom("moonshine run: cross_kv graph allocation failed — out of memory.");
  // The byte count comes from the vector, so enc_out must hold exactly the frames the graph was
  // built for.
  ggml_backend_tensor_set(g.encoder_out, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
  if (backend::sched_compute(s.sched, g.graph, s.n_threads, s.thread_choice) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine run: cross_kv compute failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // Set only once the compute has succeeded, so a failed fill does not mark the cache as ready.
  s.cache.cross_ready = true;
  return TRANSCRIBE_STATUS_OK;
}

// Clears the earlier results before any work, so a run that fails early does not show the previous
// utterance's text. T_enc has to reach the session before the cross fill and the decoder, which
// read it from there.
transcribe_status run_one(MoonshineSession& s, const MoonshineModel& m, const float* pcm, int32_t n_samples) {
  const HParams& hp = m.hparams;
  debug::init_dump_dir();
  s.reset_results();
  s.mel_us = s.encode_us = s.decode_us = 0;
  const int64_t start = ggml_time_us();
  int32_t T_enc = 0;
  if (transcribe_status st = encode(s, m, pcm, n_samples, false, kWho, T_enc); st != TRANSCRIBE_STATUS_OK) return st;
  s.T_enc = T_enc;

  const int32_t max_pos = hp.max_position_embeddings > 0 ? hp.max_position_embeddings : 512;
  // A cache built for the same number of frames is kept and only rewound: n_past = 0 makes its old
  // rows count as empty, and the cross part is filled again below. Any other frame count needs a
  // new allocation, so 415 frames followed by 416 rebuild it.
  if (s.cache.buffer != nullptr && s.cache.n_cross == T_enc) {
    s.cache.n_past = 0;
    s.cache.cross_ready = false;
  } else {
    s.cache.reset();
    if (!s.cache.init(m.selection.primary, max_pos, T_enc, hp.dec_d_model, hp.dec_n_layers,
                      encdec::kv_element_type(s.kv_type)))
      return oom("moonshine run: KV cache allocation failed — out of memory.");
    const encdec::DecoderShape sh = decoder_stack(m.weights, hp).shape;
    // Comes after init, which is given the plain model width. With D = 288 and H = 8 a head is 36
    // wide, so a padded width of 40 calls for widening and one of 36 does not.
    if (sh.hd_pad > sh.D / sh.H) s.cache.widen(m.selection.primary, hp.dec_n_layers, sh.H, sh.hd_pad);
  }
  if (transcribe_status st = fill_cross(s, m); st != TRANSCRIBE_STATUS_OK) return st;
  // The encode time therefore includes preparing the cache and filling the cross keys and values.
  s.encode_us = ggml_time_us() - start;

  const int64_t decode_start = ggml_time_us();
  const int32_t eos = hp.eos_token_id;
  std::vector<int32_t> tokens;
  int32_t n_past = 0, last = 0;
  // The start token takes row 0 and is never added to tokens; the step returns the first real
  // choice in last and leaves n_past at 1.
  if (transcribe_status st = decode_token(s, m, n_past, hp.decoder_start_token_id, true, nullptr, last);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (last != eos) tokens.push_back(last);
  // Dumps name each token's stages; otherwise one graph serves every step, as
  // building and placing one per token cost a sixth of a token on many threads.
  const bool per_token = debug::dump_enabled() || s.force_per_token;
  if (per_token) {
    while (n_past < max_pos && last != eos) {
      if (encdec::abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
      const char* dump_name = n_past == 20 ? "dec.logits_raw.gen20" : nullptr;
      // last is both the token fed and the place for the next choice. This works because
      // decode_token takes the token by value.
      if (transcribe_status st = decode_token(s, m, n_past, last, false, dump_name, last); st != TRANSCRIBE_STATUS_OK)
        return st;
      if (last != eos) tokens.push_back(last);
    }
  } else if (transcribe_status st = decode_steps(s, m, max_pos, n_past, last, tokens); st != TRANSCRIBE_STATUS_OK) {
    return st;
  }
  // Without end-of-stream the loop stopped for lack of positions. The tokens so far are still
  // written as text, so the truncated status returned below comes with a usable partial result.
  if (last != eos) {
    s.was_truncated = true;
    log_printf(TRANSCRIBE_LOG_LEVEL_WARN,
               "moonshine run: output truncated at %d tokens — decode reached the position cap (%d) before "
               "end-of-stream; the transcript may be incomplete. This model is intended for short utterances. See "
               "transcribe_capabilities.max_audio_ms.",
               static_cast<int>(tokens.size()), max_pos);
  }
  s.decode_us = ggml_time_us() - decode_start;
  write_text_result(s, m.tokenizer_, tokens);
  return s.was_truncated ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples, const transcribe_run_params*) {
  if (session == nullptr || pcm == nullptr || n_samples < 1 || session->model == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // The casts are unchecked and rely on the session and its model having been created by this
  // family's session_init and load.
  auto& s = static_cast<MoonshineSession&>(*session);
  const auto& m = static_cast<const MoonshineModel&>(*session->model);
  if (m.selection.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // Catches an abort requested before the run, ahead of the encoder; the decode loops ask again
  // before each token.
  if (encdec::abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
  return run_one(s, m, pcm, n_samples);
}

}  // namespace transcribe::moonshine
