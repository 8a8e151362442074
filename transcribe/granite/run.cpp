// Granite Speech runs: stacked features, the encoder and the projector per
// utterance, then the prompt answered by the shared causal-LM driver.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "blocks/audio_lm/driver.hpp"
#include "blocks/batch.hpp"
#include "blocks/dump.hpp"
#include "core/log.hpp"
#include "granite/model.hpp"

namespace transcribe::granite {

namespace {

// Runs audio through features, encoder and projector, then has the shared driver generate the
// answer, for one utterance or a batch. Both paths share encode, prompt_of and
// fill_utterance_result; they differ in that a batch computes features in parallel and decodes its
// utterances together. The session owns the graph context and the scheduler, which encode reuses
// for one graph after another, so encode calls on one session must not overlap. The table below
// holds the driver's messages and dump names; rewording one must keep the number, order and type
// of its format fields.
const audio_lm::LmWording kLines{
    .too_long = "granite run: input too long — %d audio + %d prompt tokens leave no room for output within the "
                "%d-token context (need %d). Shorten the audio (see transcribe_capabilities.max_audio_ms) or split it "
                "into segments.",
    .kv_alloc = "granite run: KV cache allocation failed (n_ctx=%d, %d kv-heads x %d head-dim x %d layers) — out of "
                "memory. Lower transcribe_session_params.n_ctx or shorten the audio.",
    .prefill_ctx = "granite run: decoder compute context allocation failed — out of memory.",
    .prefill_alloc = "granite run: decoder prefill graph allocation failed — out of memory.",
    .prefill_compute = "granite run: decoder prefill compute failed (%d)",
    .step_ctx = "granite run: step compute context allocation failed — out of memory.",
    .step_alloc = "granite run: decode step graph allocation failed — out of memory.",
    .step_compute = "granite run: step compute failed (%d)",
    .truncated = "granite run: output truncated at %d tokens — decode reached the generation budget before "
                 "end-of-stream; the transcript may be incomplete.",
    .batch_too_long = "granite run_batch: utterance %d input too long — %d audio + %d prompt tokens leave no room for "
                      "output within the %d-token context (need %d). Shorten the audio (see "
                      "transcribe_capabilities.max_audio_ms) or split it.",
    .batch_kv_alloc = "granite run_batch: batched KV cache allocation failed (n_ctx=%d, batch=%d) — out of memory.",
    .dumps = {.token_emb = {"dec.token_emb", "decoder"},
              .audio_injected = {"dec.audio_injected", "decoder"},
              .block_first = {"dec.block.%d.out", "decoder"},
              .block_mid = {"dec.block.%d.out", "decoder"},
              .block_last = {"dec.block.%d.out", "decoder"},
              .before_head = {"dec.out_before_head", "decoder"},
              .logits = {"dec.logits_raw", "decoder"}},
};

audio_lm::LmSession lm_session(GraniteSession& s) { return audio_lm::lm_session_of(s); }

audio_lm::LmModel lm_model(const GraniteModel& m) { return audio_lm::lm_model_of(m); }

// One graph computed now; `quiet` logs nothing.
transcribe_status compute(GraniteSession& s, const GraniteModel&, ggml_cgraph* graph, bool quiet, const char* line,
                          int64_t& us) {
  return backend::compute_graph(s.sched, graph, s.n_threads, s.thread_choice, quiet ? nullptr : line, us);
}

// Encoder and projector over F stacked rows; the audio rows land in `rows`.
// `batch` words its lines as the batch does and dumps nothing.
transcribe_status encode(GraniteSession& s, const GraniteModel& m, const std::vector<float>& features, int32_t F,
                         bool batch, std::vector<float>& rows, int32_t& n_audio, int64_t& enc_us) {
  const GraniteHParams& hp = m.hparams;
  const char* who = batch ? "granite encode_one" : "granite run";
  // The context is reused, so this drops the graph built before it. 32u << 20 is 32 MiB.
  if (!encdec::reset_graph_ctx(s.compute_ctx, 32u << 20))
    return log_error(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "%s: compute context allocation failed — out of memory.", who);
  const GraniteEncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, F);
  if (g.graph == nullptr || g.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // The scheduler is created on first use and kept in the session, so later utterances skip this
  // step.
  if (s.sched == nullptr) {
    bool oom = false;
    if (backend::start_session_backends(m.backend_selection, "granite", s.backends) == TRANSCRIBE_STATUS_OK)
      s.sched.reset(backend::new_sched(s.backends.backends, 32768, "granite", oom));
    if (s.sched == nullptr)
      return batch ? TRANSCRIBE_STATUS_GGUF_LOAD_ERROR
                   : log_error(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "granite run: ggml_backend_sched_new failed");
  }
  // The previous graph's allocation has to be released before this one is placed. Input tensors
  // can be filled only after the allocation, since they have no memory before it.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph))
    return log_error(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "%s: encoder graph allocation failed — out of memory.", who);
  const int32_t C = hp.enc_context_size;
  // The byte count comes from the tensor, not from the vector, so `features` must hold at least F
  // full rows or the copy reads past its end.
  ggml_backend_tensor_set(g.mel_in, features.data(), 0, ggml_nbytes(g.mel_in));
  const std::vector<int32_t> dists = attention_distances(C, hp.enc_max_pos_emb);
  ggml_backend_tensor_set(g.attention_dists, dists.data(), 0, ggml_nbytes(g.attention_dists));
  // The mask is one C by C square per block, and zero leaves a position open. Only a partly filled
  // last block needs other values, and they go at the tail: 3 blocks with C = 4 make 48 values, of
  // which the final 16 belong to the last block.
  std::vector<float> mask(static_cast<size_t>(g.n_blocks) * static_cast<size_t>(C) * static_cast<size_t>(C), 0.0f);
  if (g.last_block_len > 0 && static_cast<int32_t>(g.last_block_len) < C) {
    const std::vector<float> last = last_block_mask(C, static_cast<int32_t>(g.last_block_len));
    std::copy(last.begin(), last.end(), mask.end() - static_cast<std::ptrdiff_t>(last.size()));
  }
  ggml_backend_tensor_set(g.block_mask, mask.data(), 0, ggml_nbytes(g.block_mask));
  // The padding tensor exists only for some lengths. Its memory is not cleared by the allocation,
  // so the zeros must be written explicitly.
  if (g.zero_pad != nullptr) {
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(g.zero_pad)), 0.0f);
    ggml_backend_tensor_set(g.zero_pad, zeros.data(), 0, ggml_nbytes(g.zero_pad));
  }
  int64_t us = 0;
  if (transcribe_status st = compute(s, m, g.graph, batch, "granite run: encoder graph compute failed (%d)", us);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // Time is added, not assigned, so one counter can sum over a batch; the caller must start it at
  // zero.
  enc_us += us;
  if (!batch && debug::dump_enabled()) {
    for (ggml_tensor* t : {g.input_linear_out, g.block0_out, g.block_mid_out, g.block_last_out})
      if (t != nullptr) debug::dump_tensor(ggml_get_name(t), t, "encoder");
    debug::dump_tensor("enc.out", g.output, "encoder");
  }
  // The encoder output is copied to host memory, and its row count read, before the context is
  // reset for the projector. After that reset g and its tensors must not be touched.
  std::vector<float> enc(static_cast<size_t>(ggml_nelements(g.output)));
  ggml_backend_tensor_get(g.output, enc.data(), 0, enc.size() * sizeof(float));
  const auto T = static_cast<int32_t>(g.output->ne[1]);

  if (!encdec::reset_graph_ctx(s.compute_ctx, 16u << 20))
    return log_error(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                "%s: projector compute context allocation failed — out of memory.", who);
  const GraniteProjectorGraph p = build_projector_graph(s.compute_ctx, m.weights, hp, T);
  if (p.graph == nullptr || p.output == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // The same scheduler now serves the projector graph, so it is reset once more and the encoder
  // rows are uploaded again as an input.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, p.graph))
    return log_error(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "%s: projector graph allocation failed — out of memory.", who);
  ggml_backend_tensor_set(p.enc_in, enc.data(), 0, ggml_nbytes(p.enc_in));
  if (p.enc_pad != nullptr) {
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(p.enc_pad)), 0.0f);
    ggml_backend_tensor_set(p.enc_pad, zeros.data(), 0, ggml_nbytes(p.enc_pad));
  }
  if (transcribe_status st = compute(s, m, p.graph, batch, "granite run: projector graph compute failed (%d)", us);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // A single run reports the encoder's time alone, while the batch figure also includes the
  // projector.
  if (batch) enc_us += us;
  if (!batch && debug::dump_enabled()) {
    debug::dump_tensor("proj.qformer.out", p.qformer_out, "projector");
    debug::dump_tensor("proj.out", p.output, "projector");
  }
  // The number of audio rows is known only here. The prompt must hold exactly that many
  // placeholders, so it is put together after encode.
  n_audio = static_cast<int32_t>(p.n_audio_tokens);
  rows.resize(static_cast<size_t>(ggml_nelements(p.output)));
  ggml_backend_tensor_get(p.output, rows.data(), 0, rows.size() * sizeof(float));
  return TRANSCRIBE_STATUS_OK;
}

std::string decoded(const GraniteModel& m, std::vector<int32_t> tokens) {
  return audio_lm::answer_text(m.tokenizer_, m.hparams.eos_id, std::move(tokens));
}

// The zeros only reserve places for the audio rows, which the driver receives separately along
// with their count and offset. With 5 prefix ids, 3 audio rows and 4 suffix ids the prompt has 12
// entries, and the audio takes positions 5 to 7.
std::vector<int32_t> prompt_of(const std::vector<int32_t>& prefix, int32_t n_audio, const std::vector<int32_t>& suffix) {
  std::vector<int32_t> p = prefix;
  p.insert(p.end(), static_cast<size_t>(n_audio), 0);
  p.insert(p.end(), suffix.begin(), suffix.end());
  return p;
}

}  // namespace

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  auto* s = static_cast<GraniteSession*>(session);
  // These checks come before reset_results, so a call refused here leaves the session's earlier
  // results in place.
  if (s == nullptr || pcm == nullptr || n_samples < 1 || s->model == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const auto& m = *static_cast<const GraniteModel*>(s->model);
  if (m.backend_selection.backends.empty()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  debug::init_dump_dir();
  s->reset_results();
  if (!m.mel_frontend) return log_error(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "granite run: model has no MelFrontend");
  const int64_t t0 = ggml_time_us();
  int32_t F = 0;
  if (transcribe_status st =
          granite_conformer::stack_mel_pairs(*m.mel_frontend, pcm, n_samples, s->n_threads, "granite", s->features, F);
      st != TRANSCRIBE_STATUS_OK)
    return log_error(st, "granite run: mel/stack failed (%s)", transcribe_status_string(st));
  s->mel_us = ggml_time_us() - t0;
  if (debug::dump_enabled()) {
    const int64_t shape[] = {F, m.hparams.enc_input_dim};
    debug::dump_host_f32("enc.mel.in", s->features.data(), static_cast<int64_t>(s->features.size()), shape, 2,
                         "encoder");
  }
  int64_t enc_us = 0;
  // Features and audio rows go into buffers of the session, not into locals, and each run
  // overwrites them.
  if (transcribe_status st = encode(*s, m, s->features, F, false, s->audio_embeddings, s->n_audio, enc_us);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  s->encode_us = enc_us;
  std::vector<int32_t> prefix, suffix;
  if (transcribe_status st = build_prompt(m, params, prefix, suffix); st != TRANSCRIBE_STATUS_OK) return st;
  const int64_t t1 = ggml_time_us();
  audio_lm::LmSession lm = lm_session(*s);
  std::vector<int32_t> generated;
  const transcribe_status st =
      audio_lm::decode_one(lm, lm_model(m), prompt_of(prefix, s->n_audio, suffix), s->audio_embeddings, s->n_audio,
                            static_cast<int32_t>(prefix.size()), kLines, generated);
  // Truncation is not treated as a failure: the partial answer is still parsed and stored, and the
  // status is passed on so that the caller can tell.
  if (st != TRANSCRIBE_STATUS_OK && st != TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) return st;
  UtteranceResult r;
  // Widening to 64 bits first keeps the product from overflowing, which in 32 bits would happen
  // after about 2.1 million samples. At 16000 Hz, 48000 samples give 3000 ms.
  fill_utterance_result(m, params, decoded(m, std::move(generated)),
                        static_cast<int64_t>(n_samples) * 1000 / m.hparams.frontend.sample_rate, r);
  s->take_result(std::move(r));
  // The measured span starts before the prompt is joined and ends after the result is stored, so
  // it includes parsing as well as decoding.
  s->decode_us = ggml_time_us() - t1;
  return st;
}

namespace {

// Answers several utterances in three stages: features in parallel, encoding one by one, then a
// shared decode. The prompt halves are built once, since the parameters are the same for the whole
// batch, and a bad request fails here before any audio is processed.
transcribe_status batched(GraniteSession& s, const GraniteModel& m, const float* const* pcm, const int32_t* n_samples,
                          int32_t n, const transcribe_run_params* params) {
  std::vector<int32_t> prefix, suffix;
  if (transcribe_status st = build_prompt(m, params, prefix, suffix); st != TRANSCRIBE_STATUS_OK) return st;
  // Both vectors get their full size before the workers start. Each worker writes only its own
  // index, so no lock is needed and no reallocation can move a slot.
  std::vector<std::vector<float>> features(static_cast<size_t>(n));
  std::vector<int32_t> frames(static_cast<size_t>(n), 0);
  const int32_t workers = batch_workers(s.n_threads);
  const int64_t t0 = ggml_time_us();
  run_parallel(n, workers, [&](int32_t i) {
    // Missing or empty audio does not fail the batch; its frame count stays 0, as it does when the
    // feature step fails. The feature call gets one thread because the utterances themselves
    // already run in parallel.
    if (pcm[i] == nullptr || n_samples[i] < 1) return true;
    int32_t F = 0;
    if (granite_conformer::stack_mel_pairs(*m.mel_frontend, pcm[i], n_samples[i], 1, "granite",
                                           features[static_cast<size_t>(i)], F) == TRANSCRIBE_STATUS_OK)
      frames[static_cast<size_t>(i)] = F;
    return true;
  });
  const int64_t mel_us = ggml_time_us() - t0;
  std::vector<audio_lm::LmItem> items;
  int64_t enc_us = 0;
  if (transcribe_status st = audio_lm::encode_items(s, frames, items, [&](int32_t i, audio_lm::LmItem& it) {
        const auto b = static_cast<size_t>(i);
        // An utterance that fails to encode, or yields no audio rows, is reported as false and
        // gets no prompt. enc_us sums up over the calls.
        if (encode(s, m, features[b], frames[b], true, it.audio, it.n_audio, enc_us) != TRANSCRIBE_STATUS_OK ||
            it.n_audio < 1)
          return false;
        it.prompt = prompt_of(prefix, it.n_audio, suffix);
        return true;
      });
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // The session view for the driver is taken after encoding, because encode may have just created
  // the scheduler.
  audio_lm::LmSession lm = lm_session(s);
  audio_lm::LmBatchStats stats;
  if (transcribe_status st = audio_lm::answer_items(
          lm, lm_model(m), items, static_cast<int32_t>(prefix.size()), kLines, mel_us, enc_us,
          [&](UtteranceResult& entry, int32_t i, std::vector<int32_t> generated) {
            // The index refers to the caller's arrays, so the duration matches the utterance even
            // if others were left out.
            const int64_t ms = static_cast<int64_t>(n_samples[i]) * 1000 / m.hparams.frontend.sample_rate;
            fill_utterance_result(m, params, decoded(m, std::move(generated)), ms, entry);
          },
          stats);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // Times are kept in microseconds and printed in milliseconds. The last value is guarded because
  // a batch may finish without a single step.
  if (env::flag("TRANSCRIBE_PERF_DEBUG"))
    log_printf(TRANSCRIBE_LOG_LEVEL_DEBUG,
               "granite run_batch: n=%d max_n_kv=%d steps=%d max_T_prompt=%d n_audio_max=%d\n  mel=%.1fms "
               "enc+proj=%.1fms (serial x%d)  prefill=%.1fms (batched)  step_loop=%.1fms (%.2fms/step, batched)",
               n, stats.kv_len, stats.longest, stats.T_max, stats.A_max, mel_us / 1e3, enc_us / 1e3, n,
               stats.prefill_us / 1e3, stats.loop_us / 1e3,
               stats.longest > 0 ? stats.loop_us / 1e3 / stats.longest : 0.0);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params) {
  return run_batch_entry<GraniteSession, GraniteModel>(
      session, pcm, n_samples, n, params,
      {.ready = [](const GraniteModel& m) {
         // batched dereferences mel_frontend without testing it, so this condition has to cover
         // it; run makes the same two checks itself.
         return !m.backend_selection.backends.empty() && m.mel_frontend.has_value();
       },
       .run = &run,
       .batched = &batched});
}

}  // namespace transcribe::granite
