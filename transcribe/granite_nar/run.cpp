// One utterance through the encoder and its pooled BPE hypothesis, the
// projector, and the one language-model pass that corrects the hypothesis.
#include <algorithm>
#include <cstdio>
#include <numeric>
#include <vector>

#include "blocks/dump.hpp"
#include "blocks/lm_family.hpp"
#include "core/log.hpp"
#include "granite_nar/model.hpp"

namespace transcribe::granite_nar {

namespace {

// Turns the samples of one utterance into text by running three graphs in turn on one scheduler:
// encoder, projector and decoder. Each stage allocates its graph, uploads the inputs, computes,
// and copies the results to host vectors before the next stage resets the scheduler. The session
// carries the data between them: features feed the encoder, captured layers the projector, and
// audio embeddings the decoder. An empty hypothesis ends the run early with empty text, and the
// first failing stage ends it with its status.
constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;

// Returns the status it was given, so that a caller can log and leave in one statement.
transcribe_status fail(transcribe_status st, const char* line) {
  log_printf(kErr, "%s", line);
  return st;
}

// Allocation and compute of one graph on the session's scheduler.
transcribe_status allocate(GraniteNarSession& s, ggml_cgraph* graph, const char* oom_line) {
  // The reset releases the previous graph's allocation, so its outputs must have been read by now.
  // Inputs can be uploaded only after the allocation below, when the tensors have memory.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, graph)) return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, oom_line);
  return TRANSCRIBE_STATUS_OK;
}

// The message carries a %d for the failure code, and the elapsed time comes back through us.
transcribe_status compute(GraniteNarSession& s, const GraniteNarModel&, ggml_cgraph* graph, const char* line,
                          int64_t& us) {
  return backend::compute_graph(s.sched, graph, s.n_threads, s.thread_choice, line, us);
}

// Sizes the vector from the tensor's element count and copies out of backend memory. The tensor
// must be F32 and its graph already computed.
void read_tensor(ggml_tensor* t, std::vector<float>& out) {
  out.resize(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, out.data(), 0, out.size() * sizeof(float));
}

// Stores the text as both full and raw text and adds one segment covering the whole audio, even
// when the text is empty. The kind 0 reports that no timestamps are returned.
void set_result(GraniteNarSession& s, const GraniteNarModel& m, std::string text, int32_t n_samples) {
  s.full_text = text;
  s.raw_text = std::move(text);
  s.timestamp_kind = 0;
  s.has_result = true;
  SegmentRecord seg;
  seg.text = s.full_text;
  // Widening before the multiplication matters: n_samples * 1000 leaves the 32-bit range above
  // 2147483 samples, about 134 seconds at 16 kHz. For example, 40000 samples at 16000 Hz give 2500
  // ms.
  seg.t1_ms = static_cast<int64_t>(n_samples) * 1000 / m.hparams.sample_rate;
  s.segments.push_back(std::move(seg));
}

// The encoder: captured layers, CTC logits and the per-frame importance.
transcribe_status encode(GraniteNarSession& s, const GraniteNarModel& m, std::vector<float>& importance) {
  const GraniteNarHParams& hp = m.hparams;
  const int32_t T = s.n_frames;
  if (!encdec::reset_graph_ctx(s.compute_ctx, 32u << 20))
    return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY, "granite_nar run: compute context allocation failed — out of memory.");
  const EncoderGraph g = build_encoder_graph(s.compute_ctx, m.weights, hp, T);
  if (g.graph == nullptr || g.cat_out == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // The scheduler is created on the first run and kept in the session. The projector and decoder
  // stages rely on it being there.
  if (s.sched == nullptr && causal_lm::ensure_scheduler(s, m, "granite_nar") != TRANSCRIBE_STATUS_OK)
    return fail(TRANSCRIBE_STATUS_GGUF_LOAD_ERROR, "granite_nar run: sched_new failed");
  if (transcribe_status st = allocate(s, g.graph, "granite_nar run: encoder graph allocation failed — out of memory.");
      st != TRANSCRIBE_STATUS_OK)
    return st;
  const int32_t C = hp.enc_context_size;
  ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
  const std::vector<int32_t> dists = build_attention_dists(C, hp.enc_max_pos_emb);
  ggml_backend_tensor_set(g.attention_dists, dists.data(), 0, ggml_nbytes(g.attention_dists));
  // One C by C plane per block, all zeros. Only a partly filled last block needs a real mask,
  // which is copied over the tail of the buffer; a last block of exactly C frames keeps its zeros.
  std::vector<float> mask(static_cast<size_t>(C) * C * static_cast<size_t>(g.n_blocks), 0.0f);
  if (g.last_block_len >= 1 && g.last_block_len < C) {
    const std::vector<float> last = build_last_block_mask(C, g.last_block_len);
    std::copy(last.begin(), last.end(), mask.end() - static_cast<std::ptrdiff_t>(last.size()));
  }
  ggml_backend_tensor_set(g.last_block_mask, mask.data(), 0, ggml_nbytes(g.last_block_mask));
  // Allocated graph memory may hold leftovers of earlier work, so the zeros have to be uploaded
  // explicitly.
  if (g.zero_pad != nullptr) {
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(g.zero_pad)), 0.0f);
    ggml_backend_tensor_set(g.zero_pad, zeros.data(), 0, ggml_nbytes(g.zero_pad));
  }
  if (transcribe_status st = compute(s, m, g.graph, "granite_nar run: encoder compute failed (%d)", s.encode_us);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (debug::dump_enabled()) {
    for (ggml_tensor* t : g.dumps) debug::dump_tensor(ggml_get_name(t), t, "encoder");
    if (g.ctc_logits != nullptr) debug::dump_tensor("enc.ctc_logits", g.ctc_logits, "encoder");
  }
  // These copies must happen here, since the projector's allocation reuses the scheduler and with
  // it the memory behind these tensors.
  read_tensor(g.cat_out, s.captured);
  if (g.ctc_logits != nullptr) read_tensor(g.ctc_logits, s.ctc_logits);
  if (g.bpe_logits != nullptr) read_tensor(g.bpe_logits, s.bpe_logits);
  // Importance is one minus the blank probability, so a frame with blank at 0.9 weighs 0.1.
  // Without that output the vector stays empty, and run then takes the hypothesis as empty.
  importance.clear();
  if (g.mid_blank_probs != nullptr) {
    read_tensor(g.mid_blank_probs, importance);
    for (float& v : importance) v = 1.0f - v;
  }
  return TRANSCRIBE_STATUS_OK;
}

// Must follow encode, which leaves the captured layers for the same n_frames in the session. Fills
// n_audio and audio_embeddings for the decoder stage.
transcribe_status project(GraniteNarSession& s, const GraniteNarModel& m) {
  const GraniteNarHParams& hp = m.hparams;
  encdec::GraphCtx ctx;
  if (!encdec::reset_graph_ctx(ctx, 16u << 20))
    return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                "granite_nar run: projector compute context allocation failed — out of memory.");
  const ProjectorGraph g = build_projector_graph(ctx, m.weights, hp, s.n_frames);
  if (g.graph == nullptr || g.out == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (transcribe_status st = allocate(s, g.graph, "granite_nar run: projector graph allocation failed — out of memory.");
      st != TRANSCRIBE_STATUS_OK)
    return st;
  ggml_backend_tensor_set(g.enc_in, s.captured.data(), 0, ggml_nbytes(g.enc_in));
  if (g.t_pad_zero != nullptr) {
    const std::vector<float> zeros(static_cast<size_t>(ggml_nelements(g.t_pad_zero)), 0.0f);
    ggml_backend_tensor_set(g.t_pad_zero, zeros.data(), 0, ggml_nbytes(g.t_pad_zero));
  }
  // The projector's time is measured but not stored in the session.
  int64_t us = 0;
  if (transcribe_status st = compute(s, m, g.graph, "granite_nar run: projector compute failed (%d)", us);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (debug::dump_enabled()) {
    debug::dump_tensor("proj.qformer.out", g.qformer_out, "projector");
    debug::dump_tensor("proj.out", g.out, "projector");
  }
  // Keeps only tokens backed by whole groups of real frames. With 98 frames, 15 per window and a
  // rate of 5, the projector gives 21 tokens but 98 / 5 = 19 are kept. The minimum matters when
  // the rate does not divide the window: 100 frames at a rate of 4 would ask for 25, while 7
  // windows of 3 tokens give 21.
  s.n_audio = std::min(s.n_frames / hp.prj_downsample_rate, g.n_tokens);
  s.audio_embeddings.resize(static_cast<size_t>(s.n_audio) * static_cast<size_t>(hp.prj_llm_dim));
  // Reading a prefix is enough, because tokens are in time order and those from padding come last.
  ggml_backend_tensor_get(g.out, s.audio_embeddings.data(), 0, s.audio_embeddings.size() * sizeof(float));
  return TRANSCRIBE_STATUS_OK;
}

// Needs the audio embeddings from project, already divided by the embedding multiplier. On success
// logits holds one vocabulary row per slot.
transcribe_status correct(GraniteNarSession& s, const GraniteNarModel& m, const std::vector<int32_t>& slots,
                          std::vector<float>& logits) {
  const GraniteNarHParams& hp = m.hparams;
  const auto n_text = static_cast<int32_t>(slots.size());
  encdec::GraphCtx ctx;
  if (!encdec::reset_graph_ctx(ctx, 128u << 20))
    return fail(TRANSCRIBE_STATUS_OUT_OF_MEMORY,
                "granite_nar run: decoder compute context allocation failed — out of memory.");
  const DecoderGraph g = build_decoder_graph(ctx, m.weights, hp, s.n_audio, n_text);
  if (g.graph == nullptr || g.logits == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (transcribe_status st = allocate(s, g.graph, "granite_nar run: decoder graph allocation failed — out of memory.");
      st != TRANSCRIBE_STATUS_OK)
    return st;
  // The byte count comes from the graph's tensor, which is dec_hidden wide, so the vector's
  // prj_llm_dim has to match that width.
  ggml_backend_tensor_set(g.audio_in, s.audio_embeddings.data(), 0, ggml_nbytes(g.audio_in));
  ggml_backend_tensor_set(g.text_ids, slots.data(), 0, ggml_nbytes(g.text_ids));
  std::vector<int32_t> pos(static_cast<size_t>(g.n_total));
  // Positions count straight on from audio into text: with 19 audio tokens the first text slot is
  // at 19.
  std::iota(pos.begin(), pos.end(), 0);
  ggml_backend_tensor_set(g.positions, pos.data(), 0, ggml_nbytes(g.positions));
  if (transcribe_status st = compute(s, m, g.graph, "granite_nar run: decoder compute failed (%d)", s.decode_us);
      st != TRANSCRIBE_STATUS_OK)
    return st;
  if (debug::dump_enabled()) {
    debug::dump_tensor("dec.flat_embeds", g.flat, "decoder");
    debug::dump_tensor("dec.text_logits", g.logits, "decoder");
  }
  read_tensor(g.logits, logits);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace

// Puts eos before, between and after the ids, so the model has a free slot around each one in
// which to insert a token. Ids 7 and 9 become eos 7 eos 9 eos, then more eos up to the minimum of
// eight slots. An input of n ids gives 2n + 1 slots, so padding applies up to three ids.
std::vector<int32_t> interleave_text_slots(const std::vector<int32_t>& hypothesis, int32_t eos) {
  std::vector<int32_t> slots{eos};
  for (int32_t id : hypothesis) {
    slots.push_back(id);
    slots.push_back(eos);
  }
  if (slots.size() < 8) slots.resize(8, eos);
  return slots;
}

// Takes the best id per row, the lowest one on a tie, then drops blanks and immediate repeats. V
// must be the exact row width.
std::vector<int32_t> ctc_greedy_collapse(const float* logits, int32_t V, int32_t rows, int32_t blank) {
  std::vector<int32_t> out;
  // No id equals -1, so the first row is never mistaken for a repeat.
  int32_t previous = -1;
  for (int32_t r = 0; r < rows; ++r) {
    const float* row = logits + static_cast<int64_t>(r) * V;
    int32_t best = 0;
    for (int32_t v = 1; v < V; ++v)
      if (row[v] > row[best]) best = v;
    if (best != blank && best != previous) out.push_back(best);
    // Updated on blanks too, so a blank separates equal ids: 5 5 blank 5 yields 5 5, while 5 5 5
    // yields a single 5.
    previous = best;
  }
  return out;
}

transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* /*params*/) {
  auto* s = static_cast<GraniteNarSession*>(session);
  if (n_samples < 1 || pcm == nullptr || s == nullptr || s->model == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  debug::init_dump_dir();
  const auto& m = *static_cast<const GraniteNarModel*>(s->model);
  const GraniteNarHParams& hp = m.hparams;
  if (!m.mel.has_value()) return fail(TRANSCRIBE_STATUS_INVALID_ARGUMENT, "granite_nar run: model has no MelFrontend");
  const int64_t t0 = ggml_time_us();
  if (transcribe_status st = granite_conformer::stack_mel_pairs(*m.mel, pcm, n_samples, s->n_threads, "granite_nar",
                                                                s->features, s->n_frames);
      st != TRANSCRIBE_STATUS_OK) {
    log_printf(kErr, "granite_nar run: mel/stack failed (%s)", transcribe_status_string(st));
    return st;
  }
  s->mel_us = ggml_time_us() - t0;
  if (debug::dump_enabled()) {
    const int64_t shape[] = {s->n_frames, hp.enc_input_dim};
    debug::dump_host_f32("enc.mel.in", s->features.data(), static_cast<int64_t>(s->features.size()), shape, 2,
                         "encoder");
  }
  std::vector<float> importance;
  if (transcribe_status st = encode(*s, m, importance); st != TRANSCRIBE_STATUS_OK) return st;
  std::vector<int32_t> hypothesis;
  if (hp.enc_bpe_output_dim >= 1 && !importance.empty())
    hypothesis = bpe_ctc_pooled_decode(importance, s->bpe_logits.data(), hp.enc_bpe_output_dim, s->n_frames,
                                       hp.enc_bpe_pool_window, hp.enc_bpe_blank_id);
  // Nothing was recognized, so the projector and language model are skipped and the run succeeds
  // with empty text.
  if (hypothesis.empty()) {
    set_result(*s, m, std::string(), n_samples);
    return TRANSCRIBE_STATUS_OK;
  }
  // Has to precede the length check, which needs the n_audio set here.
  if (transcribe_status st = project(*s, m); st != TRANSCRIBE_STATUS_OK) return st;
  const std::vector<int32_t> slots = interleave_text_slots(hypothesis, hp.eos_id);
  const auto n_text = static_cast<int32_t>(slots.size());
  // The session can only lower the model's limit: with a model maximum of 4096, n_ctx = 2048 gives
  // 2048, while 0 or 8192 gives 4096.
  const int32_t limit =
      s->n_ctx >= 1 && s->n_ctx < hp.dec_max_position_embeddings ? s->n_ctx : hp.dec_max_position_embeddings;
  if (s->n_audio + n_text > limit) {
    log_printf(kErr,
               "granite_nar run: input too long — %d audio + %d text tokens exceed the %d-token context. Shorten audio "
               "or see transcribe_capabilities.max_audio_ms.",
               s->n_audio, n_text, limit);
    return TRANSCRIBE_STATUS_AUDIO_TOO_LONG;
  }
  // Cancels the multiplier that the decoder graph applies to its whole input. With 12, an audio
  // value v enters as v / 12 and is back at v after scaling. The change is made in place, which is
  // fine once per run because project refills the vector.
  if (hp.dec_embedding_multiplier > 0.0f)
    for (float& v : s->audio_embeddings) v *= 1.0f / hp.dec_embedding_multiplier;
  std::vector<float> logits;
  if (transcribe_status st = correct(*s, m, slots, logits); st != TRANSCRIBE_STATUS_OK) return st;
  // Here eos plays the part of the CTC blank, so slots the model leaves at eos vanish from the
  // text.
  const std::vector<int32_t> ids = ctc_greedy_collapse(logits.data(), hp.dec_vocab_size, n_text, hp.eos_id);
  set_result(*s, m, m.tokenizer_.decode(ids.data(), static_cast<int32_t>(ids.size())), n_samples);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::granite_nar
