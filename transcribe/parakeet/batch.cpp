// The batch run: every utterance's features through one padded, masked
// encoder graph, then each utterance decoded as a single run would.
#include <algorithm>

#include "blocks/batch.hpp"
#include "blocks/dump.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "parakeet/encoder.hpp"
#include "parakeet/model.hpp"
#include "parakeet/results.hpp"
#include "parakeet/run.hpp"

namespace transcribe::parakeet {

namespace {

// Frames after `stages` stride-2 stages of the front.
int32_t subsampled_length(int32_t T, bool causal, int stages) {
  // Causal stages pad one frame more than the others. With T = 100 and three stages, the
  // non-causal count goes 50, 25, 13 and the causal one 51, 26, 14. The division truncates toward
  // zero, so even T = 0 gives 1.
  const int32_t c = causal ? 1 : 0;
  for (int i = 0; i < stages; ++i) T = (T - (1 - c)) / 2 + 1;
  return T;
}

// The fallback when the features of some utterance could not be computed: each one takes the whole
// offline path by itself. A failing utterance does not stop the others; its status goes into its
// own result, and the call still returns OK.
transcribe_status run_sequential(ParakeetSession& s, const ParakeetModel& m, const float* const* pcm,
                                 const int32_t* n_samples, int32_t B, const transcribe_run_params& params) {
  for (int32_t b = 0; b < B; ++b) {
    // Polled between utterances, so an abort here leaves the results already pushed in place and
    // adds none for the rest.
    if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
      s.was_aborted = true;
      return TRANSCRIBE_STATUS_ABORTED;
    }
    // Cleared first, so that the result built from the session below holds nothing of the
    // utterance before.
    s.reset_results();
    // Stays the status of a null or empty utterance, which still gets an entry, so the results
    // pushed here follow the order of the inputs.
    transcribe_status st = TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (pcm[b] != nullptr && n_samples[b] >= 1) st = run_offline(s, m, pcm[b], n_samples[b], params);
    s.batch_results.push_back(UtteranceResult::from_session(s, st));
  }
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Marks, for one stage of the front, which frames of each utterance are real. A null mask means
// the graph has none at this stage, and nothing is written.
void fill_subsampled_valid_masks(int32_t B, const std::vector<int32_t>& frames, bool causal, ggml_tensor* mask,
                                 int stage) {
  if (mask == nullptr) return;
  const int32_t T = static_cast<int32_t>(mask->ne[1]);
  std::vector<int32_t> valid(static_cast<size_t>(B));
  // Capped at the mask's own length, so a count from the formula can't run past the tensor.
  for (int32_t b = 0; b < B; ++b) valid[b] = std::min(subsampled_length(frames[b], causal, stage), T);
  graph::upload_valid_mask(mask, valid, T, B);
}

// Takes feature sets already cut to their valid frames and needs at least one of them, since the
// maxima below are read without an emptiness check; run_batch ensures this. The order is fixed:
// build the graph, allocate it, upload the inputs, compute, read back, decode.
transcribe_status run_batch_encode(ParakeetSession& s, const ParakeetModel& m, const std::vector<std::vector<float>>& feats,
                                   const std::vector<int32_t>& frames, const std::vector<int32_t>& mels,
                                   int64_t mel_us, const transcribe_run_params& params) {
  const ParakeetHParams& hp = m.hparams;
  const int32_t B = static_cast<int32_t>(feats.size());
  const int32_t T_max = *std::max_element(frames.begin(), frames.end());
  const int32_t M_max = *std::max_element(mels.begin(), mels.end());
  // Utterances of equal length need no padding masks, so the graph is then built without them and
  // the uploads below are skipped.
  const bool padded = std::any_of(frames.begin(), frames.end(), [&](int32_t t) { return t != T_max; });
  pack_feature_batch(s.mel, feats, frames, M_max, T_max);
  if (fresh_compute_ctx(s) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  EncoderGraph g;
  build_encoder_graph(g, s.compute_ctx, m.weights, hp,
                      {.n_mel_frames = T_max,
                       .kv_type = fastconformer::kv_type_for(s.kv_type),
                       .device = m.backend_name.c_str(),
                       .batch = B,
                       .batch_masks = padded,
                       .blas_products = true});
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (ensure_sched(s, m) != TRANSCRIBE_STATUS_OK) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // The scheduler must let go of its previous graph before it allocates this one, and the input
  // tensors have memory to write to only after that allocation.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  ggml_backend_tensor_set(g.mel_in, s.mel.data(), 0, s.mel.size() * sizeof(float));
  const int32_t d = static_cast<int32_t>(g.output->ne[0]), T_enc = static_cast<int32_t>(g.output->ne[1]);
  if (d < 1 || T_enc < 1) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  const bool causal = hp.att_context_style == fastconformer::AttContextStyle::chunked_limited;
  // Without padding every utterance fills all T_enc frames; otherwise the loop below lowers the
  // count. For example, non-causal lengths of 100 and 60 mel frames with T_enc = 13 give 13 and 8.
  std::vector<int32_t> valid(static_cast<size_t>(B), T_enc);
  if (padded) {
    for (int32_t b = 0; b < B; ++b) valid[b] = std::min(subsampled_length(frames[b], causal, 3), T_enc);
    graph::upload_padding_mask(g.attn_pad_mask_in, valid, T_enc, B);
    graph::upload_valid_mask(g.conv_pad_mask_in, valid, T_enc, B);
    // The masks sit one index below their stage: valid_mask_in[0] covers the frames left after one
    // halving, valid_mask_in[2] those after all three.
    for (int stage = 1; stage <= 3; ++stage) fill_subsampled_valid_masks(B, frames, causal, g.valid_mask_in[stage - 1], stage);
  }
  upload_positions(s, hp, g.pos_emb_in);
  if (g.prompt_in != nullptr) {
    // One language holds for the whole batch, so a single id is repeated for each of the B
    // utterances.
    const int32_t id = prompt_id_for_language(hp, params.language);
    if (id < 0) {
      const bool named = params.language != nullptr;
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet run_batch: language %s%s%s not in prompt dictionary",
                 named ? "\"" : "", named ? params.language : "<null>", named ? "\"" : "");
      return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    }
    std::vector<float> hot;
    const int32_t P = static_cast<int32_t>(g.prompt_in->ne[0]);
    if (!fill_prompt_one_hot(hot, P, static_cast<int32_t>(g.prompt_in->ne[1]), B, std::vector<int32_t>(B, id))) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet run_batch: prompt_id %d out of range [0, %d)", id, P);
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
    ggml_backend_tensor_set(g.prompt_in, hot.data(), 0, hot.size() * sizeof(float));
  }
  if (g.chunked_mask_in != nullptr) {
    std::vector<float> mask;
    fastconformer::fill_chunked_mask(mask, T_enc, hp.att_context_left, hp.att_context_right);
    ggml_backend_tensor_set(g.chunked_mask_in, mask.data(), 0, mask.size() * sizeof(float));
  }
  // The clock starts after the uploads, so encode_us covers the graph computation alone.
  const int64_t t0 = now_us();
  const ggml_status gs = backend::sched_compute(s.sched, g.graph, s.n_threads, s.thread_choice);
  if (gs != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "parakeet run_batch: graph_compute failed (%d)", static_cast<int>(gs));
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  const int64_t encode_us = now_us() - t0;
  s.encode_us = encode_us;
  // Each utterance owns a block of T_enc * d floats, padding included. With T_enc = 13 and d = 512
  // a block is 6656 floats, and utterance 2 starts at float 13312.
  const size_t per = static_cast<size_t>(T_enc) * d;
  s.enc_host.resize(per * B);
  ggml_backend_tensor_get(g.output, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  const char* dump_name = hp.has_prompt ? "dec.enc_out_prompted" : nullptr;
  // With a prompt the graph's output is already prompted, so the encoder output before it is
  // dumped separately, each utterance cut to its valid frames.
  if (dump_name != nullptr && debug::dump_enabled() && g.final_out != nullptr) {
    std::vector<float> fin(static_cast<size_t>(ggml_nelements(g.final_out)));
    ggml_backend_tensor_get(g.final_out, fin.data(), 0, fin.size() * sizeof(float));
    const size_t per_final = static_cast<size_t>(T_enc) * g.final_out->ne[0];
    for (int32_t b = 0; b < B; ++b) {
      const int64_t shape[2] = {valid[b], g.final_out->ne[0]};
      const std::string name = "dec.enc_out.b" + std::to_string(b);
      debug::dump_host_f32(name.c_str(), fin.data() + b * per_final, valid[b] * g.final_out->ne[0], shape, 2,
                           "decoder.enc_out");
    }
  }
  // Decoding goes through the utterances by index, and each gets only its valid[b] leading frames,
  // so padding never reaches the decoder.
  return run_batch_sequential(&s, B, s.enc_host.data(), static_cast<int64_t>(per), encode_us, mel_us,
                              [&](int32_t b, const float* enc) {
                                return decode_encoder_output(s, m, params, enc, valid[b], d, b, dump_name);
                              });
}

// Computes the features of all utterances in parallel, then encodes them in one graph. If any of
// them fails at this step, the whole batch goes through run_sequential instead.
transcribe_status run_batch(transcribe_session* session, const float* const* pcm, const int32_t* n_samples, int32_t B,
                            const transcribe_run_params* params) {
  ParakeetSession* s = session_with_backends(session);
  if (B < 1 || pcm == nullptr || n_samples == nullptr || s == nullptr || !model_of(*s).frontend)
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const ParakeetModel& m = model_of(*s);
  debug::init_dump_dir();
  const transcribe_run_params& p = *params;
  if (p.diarize == TRANSCRIBE_CONTROL_ON && m.diariser)
    log_printf(TRANSCRIBE_LOG_LEVEL_WARN,
               "parakeet: diarize=ON is not yet supported in transcribe_run_batch; utterances are decoded "
               "single-speaker (use transcribe_run for multitalker)");
  // Sized before the parallel part, so each worker writes only the elements at its own index and
  // no lock is needed.
  std::vector<std::vector<float>> feats(static_cast<size_t>(B));
  std::vector<int32_t> frames(static_cast<size_t>(B), 0), mels(static_cast<size_t>(B), 0);
  const int64_t t0 = now_us();
  const bool all = run_parallel(B, s->n_threads, [&](int32_t b) {
    if (pcm[b] == nullptr || n_samples[b] < 1) return false;
    int32_t M = 0, T = 0;
    if (m.frontend->compute(pcm[b], static_cast<size_t>(n_samples[b]), feats[b], M, T, 1) != TRANSCRIBE_STATUS_OK ||
        T < 1)
      return false;
    // The front end may return more frames than the samples fill; the surplus is cut here, so
    // T_max and the masks are based on real frames only.
    const int32_t valid = valid_mel_frames(m.hparams, n_samples[b], T);
    keep_leading_frames(feats[b], M, T, valid);
    frames[b] = valid;
    mels[b] = M;
    return true;
  });
  // Wall time of the parallel section as a whole, not the sum over the utterances.
  const int64_t mel_us = now_us() - t0;
  // The features computed so far are dropped and made again from the PCM, so one bad input costs
  // the batch its speed but not the results of the good ones.
  if (!all) return run_sequential(*s, m, pcm, n_samples, B, p);
  return run_batch_encode(*s, m, feats, frames, mels, mel_us, p);
}

}  // namespace transcribe::parakeet
