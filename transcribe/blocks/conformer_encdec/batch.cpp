// Batches: one utterance at a time through the family's single run on
// CPU-type backends, else features in parallel, each utterance encoded on
// its own and one batched decoder for all.
#include <algorithm>
#include <cmath>
#include <limits>

#include "blocks/batch.hpp"
#include "blocks/conformer_encdec/model.hpp"
#include "blocks/decode.hpp"
#include "blocks/dump.hpp"
#include "core/log.hpp"

namespace transcribe::conformer_encdec {

namespace {

// Transcribes a list of utterances into s.batch_results, one entry per input and in input order
// when the call returns OK. run_batch_with builds the prompt once and enters through with_batch;
// from there the utterances go either one by one through the family's run or through the batched
// path. The batched path computes features on several threads, encodes serially, pads the encoder
// states into one block, fills the cross keys and values and then decodes all rows together. Both
// paths share the session's cache, graph context and scheduler, so the stages must run in this
// order.
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;
// Sizes the cache and is also the budget handed to the greedy decoder, so the two stay in step.
constexpr int32_t kBudget = 512;

// Without a callback nothing is ever aborted. The flag stays on the session, so the caller can
// tell an abort from a failure.
bool aborted(EncDecSession& s) {
  if (s.abort_callback == nullptr || !s.abort_callback(s.abort_user_data)) return false;
  s.was_aborted = true;
  return true;
}

UtteranceResult empty_result(uint32_t status) {
  UtteranceResult r;
  r.status = status;
  return r;
}

transcribe_status sequential(EncDecSession& s, const EncDecModel& m, const float* const* pcm, const int32_t* n_samples,
                             int32_t n, const transcribe_run_params* params) {
  for (int32_t i = 0; i < n; ++i) {
    if (aborted(s)) return TRANSCRIBE_STATUS_ABORTED;
    // A bad input still takes its place in the results, which keeps them aligned with the inputs.
    if (pcm[i] == nullptr || n_samples[i] < 1) {
      s.batch_results.push_back(empty_result(TRANSCRIBE_STATUS_INVALID_ARGUMENT));
      continue;
    }
    // The run reports through the session, which from_session then reads, so whatever the previous
    // utterance left there is cleared first.
    s.reset_results();
    s.mel_us = s.encode_us = s.decode_us = 0;
    const transcribe_status st = m.arch->run(&s, pcm[i], n_samples[i], params);
    // A truncated transcript keeps the text decoded so far, as the other paths do.
    if (st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) {
      s.batch_results.push_back(UtteranceResult::from_session(s, st));
    } else {
      s.batch_results.push_back(empty_result(st));
    }
  }
  // Failures of single utterances are found in their own results; the batch as a whole still
  // succeeds.
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status run_batched_or_one_by_one(EncDecSession& s, const EncDecModel& m, const float* const* pcm,
                                            const int32_t* n_samples, int32_t n, transcribe_status prompt_status,
                                            const std::vector<int32_t>& prompt, bool keep_special,
                                            const transcribe_run_params* params) {
  const char* who = m.family->who;
  debug::init_dump_dir();
  // Batching needs at least two utterances, flash attention and no tensor dumps. Backends that
  // decode with a graph per token take part only when the session forces it.
  const bool batched = n > 1 && (!per_token_kind(m.selection.primary_kind) || s.force_batched) && s.decoder_flash &&
                       !debug::dump_enabled();
  if (!batched) return sequential(s, m, pcm, n_samples, n, params);
  // The sequential path hands params to the family's run, so a prompt error counts only from here
  // on.
  if (prompt_status != TRANSCRIBE_STATUS_OK) return prompt_status;
  const auto n_p = static_cast<int32_t>(prompt.size());
  if (transcribe_status st = check_prompt_fits(s, m, prompt.size()); st != TRANSCRIBE_STATUS_OK) return st;

  const size_t N = static_cast<size_t>(n);
  std::vector<std::vector<float>> mels(N);
  std::vector<int32_t> frames(N, 0), t_enc(N, 0);
  // Bytes rather than vector<bool>, whose packed bits would make writes from different workers
  // collide.
  std::vector<uint8_t> ok(N, 0);
  std::vector<uint32_t> status(N, TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  std::vector<std::vector<float>> enc(N);
  const int32_t threads = batch_workers(s.n_threads);
  int64_t t0 = ggml_time_us();
  // Each worker writes only to elements of its own index, and the vectors already have their full
  // size, so no lock is needed.
  run_parallel(n, threads, [&](int32_t b) {
    const auto i = static_cast<size_t>(b);
    if (pcm[i] == nullptr || n_samples[i] < 1) return true;
    int32_t n_mels = 0, n_frames = 0;
    if (m.frontend->compute(pcm[i], static_cast<size_t>(n_samples[i]), mels[i], n_mels, n_frames, 1) ==
            TRANSCRIBE_STATUS_OK &&
        n_frames >= 1) {
      frames[i] = keep_valid_frames(*m.frontend, mels[i], n_mels, n_frames, n_samples[i]);
      ok[i] = 1;
    }
    return true;
  });
  const int64_t mel_total = ggml_time_us() - t0;

  int32_t T_max = 0;
  s.encode_us = 0;
  for (int32_t b = 0; b < n; ++b) {
    const auto i = static_cast<size_t>(b);
    if (aborted(s)) return TRANSCRIBE_STATUS_ABORTED;
    if (!ok[i]) continue;
    // Checked before encoding, so an utterance that is too long costs no encoder time and the
    // others go on. A limit of zero or less turns the check off.
    const int32_t limit = m.encoder.pos_emb_max_len;
    const int32_t T = encoder_frames(frames[i], m.encoder.subsampling_factor);
    if (limit > 0 && T > limit) {
      log_printf(kErr,
                 "%s run_batch: utterance %d too long — %d encoder frames exceed the %d the model supports (~%.0f s "
                 "max). See transcribe_capabilities.max_audio_ms.",
                 who, b, T, limit, static_cast<double>(m.capabilities.max_audio_ms) / 1000.0);
      status[i] = TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
      ok[i] = 0;
      continue;
    }
    int32_t got = 0;
    if (encode_features(s, m, mels[i], frames[i], b, got) != TRANSCRIBE_STATUS_OK || got < 1) {
      ok[i] = 0;
      continue;
    }
    // The session has a single host buffer for encoder states, so they are copied out before the
    // next utterance is encoded.
    enc[i] = s.encoder_host;
    t_enc[i] = got;
    T_max = std::max(T_max, got);
  }
  const int64_t enc_total = s.encode_us;
  // Nothing was encoded, so there is nothing to decode: each utterance gets its status and the
  // call still returns OK.
  if (T_max < 1) {
    for (size_t i = 0; i < N; ++i) s.batch_results.push_back(empty_result(status[i]));
    return TRANSCRIBE_STATUS_OK;
  }

  const cross_decoder::Decoder& d = m.decoder;
  const int32_t L = static_cast<int32_t>(d.layers.size()), H = d.width;
  // Doubling keeps the capacity the same for similar prompts, so the cache can be reused. A prompt
  // of 600 tokens needs 1112 positions and gets 2048, unless the session context is smaller.
  int32_t capacity = 1024;
  while (capacity < n_p + kBudget) capacity *= 2;
  const int32_t n_ctx = std::min(session_context(s, m), capacity);
  // A cache is reused only if its shape matches exactly, including the number of rows; utterances
  // that dropped out keep their row.
  if (s.kv.buffer == nullptr || s.kv.n_seq != n || s.kv.t_enc != T_max || s.kv.n_ctx != n_ctx) {
    cross_decoder::kv_cache_free(s.kv);
    if (!cross_decoder::kv_cache_init_batched(s.kv, s.backends.primary, n_ctx, T_max, H, L, n, cache_type(s.kv_type),
                                              who)) {
      say(kErr, *m.family, m.family->say->batch_kv_alloc, n_ctx, T_max, H, L, n);
      return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
    }
  } else {
    // A reused cache still holds the keys and values of the batch before, which are wiped here.
    ggml_backend_buffer_clear(s.kv.buffer.get(), 0);
  }
  s.kv.n_past = s.kv.n_filled = 0;
  // Stays false until the cross graph has been computed, so an early return never leaves stale
  // cross keys marked as valid.
  s.kv.cross_ready = false;

  const int64_t t_dec = ggml_time_us();
  if (!encdec::reset_graph_ctx(s.graph, 8u << 20)) {
    say(kErr, *m.family, m.family->say->batch_cross_ctx);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  const cross_decoder::DecoderGraph cross = cross_decoder::build_cross_kv_graph_batched(s.graph, d, s.kv, T_max, n);
  if (cross.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, cross.graph)) {
    say(kErr, *m.family, m.family->say->batch_cross_alloc);
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  // Every utterance takes T_max frames whatever its length, with zeros after its own. With T_max
  // 300 and H 1024, utterance 2 starts at float 614400.
  const size_t stride = static_cast<size_t>(T_max) * H;
  std::vector<float> host(stride * N, 0.0f);
  for (size_t i = 0; i < N; ++i)
    if (ok[i]) std::copy(enc[i].begin(), enc[i].end(), host.begin() + static_cast<std::ptrdiff_t>(i * stride));
  ggml_backend_tensor_set(cross.encoder_out, host.data(), 0, host.size() * sizeof(float));
  if (backend::sched_compute(s.sched, cross.graph, s.n_threads, s.thread_choice) != GGML_STATUS_SUCCESS) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  s.kv.cross_ready = true;

  // Shorter utterances see only their own frames; one that dropped out sees
  // one zero frame, so that no row is all -inf.
  std::vector<ggml_fp16_t> cross_mask(N * static_cast<size_t>(T_max),
                                      ggml_fp32_to_fp16(-std::numeric_limits<float>::infinity()));
  // With T_max 300 and 120 encoder frames, columns 0 to 119 become zero and 120 to 299 stay -inf,
  // which hides the padding.
  for (size_t i = 0; i < N; ++i) {
    const int32_t c = std::min(ok[i] ? t_enc[i] : 1, T_max);
    for (int32_t j = 0; j < c; ++j) cross_mask[i * T_max + static_cast<size_t>(j)] = ggml_fp32_to_fp16(0.0f);
  }
  const bool flash = s.decoder_flash;
  // Each call discards the previous step graph together with its tensors, so the cross mask has to
  // be uploaded again after allocation.
  const StepBuilder build = [&](int32_t max_n_kv, EncDecStepIO& io) {
    if (!encdec::reset_graph_ctx(s.graph, 16u << 20)) return false;
    const cross_decoder::BatchedStepGraph g =
        cross_decoder::build_step_graph_batched(s.graph, d, s.kv, max_n_kv, T_max, n, flash);
    if (g.graph == nullptr || g.argmax == nullptr) return false;
    ggml_backend_sched_reset(s.sched);
    if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return false;
    ggml_backend_tensor_set(g.cross_mask, cross_mask.data(), 0, cross_mask.size() * sizeof(ggml_fp16_t));
    io = EncDecStepIO{g.token_ids, g.pos_ids, g.kv_idx, g.self_mask, g.argmax, g.graph};
    return true;
  };
  // The window must fit in the context: below 64 positions it is the largest power of two that
  // does, so 40 gives 32.
  int32_t window = 64;
  if (n_ctx < 64) {
    window = 1;
    while (window * 2 <= n_ctx) window *= 2;
  }
  std::vector<std::vector<int32_t>> tokens(N);
  std::vector<uint8_t> truncated(N, 0);
  const std::vector<uint8_t> active(ok.begin(), ok.end());
  if (transcribe_status st = decode_batched_greedy(&s, s.sched, build, prompt, n_p, window, kBudget, n_ctx, m.eos_id, n,
                                                   active, tokens, nullptr, &truncated);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  const int64_t dec_total = ggml_time_us() - t_dec;

  // The batch times are split evenly over the utterances that succeeded: 900 ms of decoding for
  // three of them is reported as 300 ms each.
  const int64_t count = std::max<int64_t>(1, std::count(ok.begin(), ok.end(), uint8_t{1}));
  for (size_t i = 0; i < N; ++i) {
    if (!ok[i]) {
      s.batch_results.push_back(empty_result(status[i]));
      continue;
    }
    UtteranceResult r;
    finish(s, m, tokens[i], keep_special, audio_ms(m, n_samples[i]), &r);
    // finish returns early when no token was decoded, so the result is marked here too; an
    // utterance without text is still a success.
    r.has_result = true;
    r.status = TRANSCRIBE_STATUS_OK;
    if (truncated[i]) {
      r.status = TRANSCRIBE_STATUS_OUTPUT_TRUNCATED;
      // One cut-off utterance is enough to raise the session's flag, while the call itself still
      // returns OK.
      s.was_truncated = true;
    }
    r.mel_us = mel_total / count;
    r.encode_us = enc_total / count;
    r.decode_us = dec_total / count;
    s.batch_results.push_back(std::move(r));
  }
  if (env::flag("TRANSCRIBE_PERF_DEBUG"))
    log_printf(TRANSCRIBE_LOG_LEVEL_DEBUG,
               "%s run_batch: n=%d T_enc_max=%d kv_cap=%d prompt=%d\n  mel=%.1fms (parallel)  enc=%.1fms (serial x%d)  "
               "decode=%.1fms (batched)",
               who, n, T_max, n_ctx, n_p, mel_total / 1000.0, enc_total / 1000.0, n, dec_total / 1000.0);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// The prompt status is passed on instead of being returned at once, because only the batched path
// depends on it.
transcribe_status run_batch_with(transcribe_session* session, const float* const* pcm, const int32_t* n_samples,
                                 int32_t n, const transcribe_run_params* params, BatchPrompt prompt_of,
                                 bool keep_special) {
  const auto ready = [](const EncDecModel& m) { return !m.selection.backends.empty() && m.frontend.has_value(); };
  const auto entry = [&](EncDecSession& s, const EncDecModel& m, const float* const* pcm, const int32_t* n_samples,
                         int32_t n, const transcribe_run_params* params) {
    std::vector<int32_t> prompt;
    const transcribe_status prompt_status = prompt_of(m, params, prompt);
    return run_batched_or_one_by_one(s, m, pcm, n_samples, n, prompt_status, prompt, keep_special, params);
  };
  return with_batch<EncDecSession, EncDecModel>(session, pcm, n_samples, n, params, ready, entry);
}

}  // namespace transcribe::conformer_encdec
