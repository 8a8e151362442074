// The single run: features, the encoder graph, the head's decoder, results.
#include <algorithm>

#include "blocks/dump.hpp"
#include "core/clock.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "parakeet/encoder.hpp"
#include "parakeet/model.hpp"
#include "parakeet/results.hpp"
#include "parakeet/run.hpp"

namespace transcribe::parakeet {

namespace {

constexpr auto kErr = TRANSCRIBE_LOG_LEVEL_ERROR;
// 4 MiB for the graph's context. The scheduler allocates the tensor data apart from it.
constexpr size_t kComputeCtxBytes = 0x400000;

// Copies the smaller of the two sizes, so neither the vector nor the tensor is overrun. The tensor
// must already be allocated.
void upload(ggml_tensor* t, const std::vector<float>& v) {
  ggml_backend_tensor_set(t, v.data(), 0, std::min(v.size() * sizeof(float), ggml_nbytes(t)));
}

}  // namespace

// Accepts null because some graph stages are optional.
void dump(ggml_tensor* t, const char* name, const char* stage) {
  if (t != nullptr && debug::dump_enabled()) debug::dump_tensor(name, t, stage);
}

// Starts the backends and the scheduler on first use and keeps them in the session for later runs.
// After a failure s.sched is still null, so the next call tries again.
transcribe_status ensure_sched(ParakeetSession& s, const ParakeetModel& m) {
  if (s.sched == nullptr) {
    if (transcribe_status st = backend::start_session_backends(m.selection, "parakeet run", s.backends);
        st != TRANSCRIBE_STATUS_OK)
      return st;
    bool oom = false;
    s.sched.reset(backend::new_sched(s.backends.backends, 8192, "parakeet run", oom));
    if (s.sched == nullptr) {
      log_printf(kErr, "parakeet run: ggml_backend_sched_new failed");
      return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
  }
  // Applied on each call, not just at creation, so a changed thread count reaches an existing
  // scheduler.
  backend::set_pooled_threads(s.sched, s.backends.backends, s.n_threads, s.threads, s.max_threads);
  return TRANSCRIBE_STATUS_OK;
}

// Gives the next graph an empty context. Tensors of the previous graph are invalid from here on.
transcribe_status fresh_compute_ctx(ParakeetSession& s) {
  s.compute_ctx.reset();
  // enc_out points into the context just released.
  s.enc_out = nullptr;
  s.compute_ctx = new_context(kComputeCtxBytes, true, "parakeet run");
  if (s.compute_ctx == nullptr) {
    log_printf(kErr, "parakeet run: ggml_init for compute_ctx failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  return TRANSCRIBE_STATUS_OK;
}

void upload_positions(ParakeetSession& s, const ParakeetHParams& hp, ggml_tensor* pos) {
  if (pos == nullptr) return;
  const int32_t d = static_cast<int32_t>(pos->ne[0]), L = static_cast<int32_t>(pos->ne[1]);
  // The row for offset zero is att_context_left only when the table has exactly left + right + 1
  // rows and the style is not chunked. With left 128 and right 64, L is 193 and the row is 128; a
  // centred table of that length would use 96.
  const bool centred = hp.att_context_style == fastconformer::AttContextStyle::chunked_limited ||
                       hp.att_context_left < 0 || hp.att_context_right < 0 ||
                       L != hp.att_context_left + hp.att_context_right + 1;
  fastconformer::fill_positions(s.pos_table, s.inv_freq, d, L, centred ? (L - 1) / 2 : hp.att_context_left);
  upload(pos, s.pos_table);
  if (debug::dump_enabled()) debug::dump_tensor("enc.pos_emb", pos, "encoder.pos_emb");
}

// Takes the one-hot dimensions from the tensor itself: prompt size, frames, batch. An id outside
// the prompt size fails the run before anything is uploaded.
transcribe_status upload_prompt(ggml_tensor* in, const ParakeetHParams& hp, const std::vector<int32_t>& ids) {
  std::vector<float> v;
  const int32_t P = static_cast<int32_t>(in->ne[0]);
  if (!fill_prompt_one_hot(v, P, static_cast<int32_t>(in->ne[1]), static_cast<int32_t>(in->ne[2]), ids)) {
    // fill_prompt_one_hot reports just success or failure, so the offending id is searched for
    // again to name it in the log.
    for (int32_t id : ids) {
      if (id < 0 || id >= P) {
        log_printf(kErr, "parakeet run: prompt_id %d out of range [0, %d)", id, P);
        break;
      }
    }
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  (void)hp;
  upload(in, v);
  return TRANSCRIBE_STATUS_OK;
}

// Resolves the requested language to a single id; ids is written only on success.
transcribe_status prompt_ids(const ParakeetHParams& hp, const transcribe_run_params& params,
                             std::vector<int32_t>& ids) {
  const int32_t id = prompt_id_for_language(hp, params.language);
  if (id < 0) {
    // A null language can get here when the model has neither an automatic nor a listed prompt,
    // and null must not be passed to %s.
    const bool named = params.language != nullptr;
    log_printf(kErr, "parakeet run: language %s%s%s not in prompt dictionary", named ? "\"" : "",
               named ? params.language : "<null>", named ? "\"" : "");
    return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
  }
  ids.assign(1, id);
  return TRANSCRIBE_STATUS_OK;
}

// Runs the model's head over T rows of d floats in host memory, then builds the results from
// s.decoded. A negative batch_index means a single run and adds no suffix to the dump name.
transcribe_status decode_encoder_output(ParakeetSession& s, const ParakeetModel& m, const transcribe_run_params& params,
                                        const float* enc, int32_t T, int32_t d, int32_t batch_index,
                                        const char* dump_name) {
  if (debug::dump_enabled()) {
    std::string name = dump_name != nullptr && *dump_name != '\0' ? dump_name : "dec.enc_out";
    // Batch 2 of "dec.enc_out_prompted" is dumped as "dec.enc_out_prompted.b2".
    if (batch_index >= 0) name += ".b" + std::to_string(batch_index);
    const int64_t shape[2] = {T, d};
    debug::dump_host_f32(name.c_str(), enc, static_cast<int64_t>(T) * d, shape, 2,
                         dump_name != nullptr && *dump_name != '\0' ? "decoder.enc_out_prompted" : "decoder.enc_out");
  }
  // Tokens of an earlier utterance must not reach build_results.
  s.decoded.clear();
  const int64_t start = now_us();
  transcribe_status st = TRANSCRIBE_STATUS_OK;
  switch (m.decoder.head) {
    case HeadKind::tdt:
      st = decode_tdt(m.decoder, enc, T, d, s.n_threads, s.decoded);
      break;
    case HeadKind::rnnt:
      st = decode_rnnt(m.decoder, enc, T, d, s.n_threads, s.decoded);
      break;
    case HeadKind::ctc:
      st = decode_ctc(m.decoder, enc, T, d, s.n_threads, s.decoded);
      break;
  }
  if (st != TRANSCRIBE_STATUS_OK) return st;
  // Covers the head alone; building the results is not counted.
  s.decode_us = now_us() - start;
  return build_results(s, m, params);
}

namespace {

// The masked mode: frames where the target speaker is silent are zeroed.
void mask_features(std::vector<float>& mel, int32_t n_mels, int32_t n_frames, const ParakeetHParams& hp,
                   const MultitalkerContext& mt) {
  // The fallback also keeps the division below from dividing by zero.
  const int32_t step = hp.subsampling_factor > 0 ? hp.subsampling_factor : 8;
  for (int32_t t = 0; t < n_frames; ++t) {
    // Maps a mel frame to its encoder frame: with step 8, mel frame 17 reads target[2]. Frames
    // past the end of the track count as silent.
    const size_t d = static_cast<size_t>(t / step);
    const bool inside = d < mt.target.size();
    const bool keep = inside && mt.target[d] > mt.threshold;
    for (int32_t b = 0; b < n_mels; ++b) {
      // The features are stored band by band, n_frames values to a band.
      float& x = mel[static_cast<size_t>(b) * n_frames + t];
      // Tested first, so a cell that was already exactly zero takes log_floor even in a silent
      // frame, while other cells of silent frames become zero.
      if (x == 0.0f) {
        x = mt.log_floor;
      } else if (!keep) {
        x = 0.0f;
      }
    }
  }
}

// The last encoder frames take the track's last values; earlier ones take `fill`.
void upload_speaker_track(ggml_tensor* in, const std::vector<float>& track, float fill, int32_t T_sub,
                          const std::vector<int32_t>& keep) {
  std::vector<float> built(static_cast<size_t>(std::max(T_sub, 0)), fill);
  const int32_t n = static_cast<int32_t>(track.size());
  // A short track is aligned to the end: 4 values for 10 frames leave 6 fills in front. A longer
  // one loses its oldest values.
  if (n < T_sub) {
    std::copy(track.begin(), track.end(), built.end() - n);
  } else {
    std::copy(track.end() - T_sub, track.end(), built.begin());
  }
  if (keep.empty()) {
    ggml_backend_tensor_set(in, built.data(), 0, std::min(built.size() * sizeof(float), ggml_nbytes(in)));
    return;
  }
  // Picks the kept frames out of the full track: keep {0, 3} puts built[0] and built[3] in slots 0
  // and 1. Slots without a valid index hold the fill.
  std::vector<float> out(static_cast<size_t>(in->ne[1]), fill);
  for (size_t k = 0; k < keep.size() && k < out.size(); ++k)
    if (keep[k] >= 0 && keep[k] < T_sub) out[k] = built[static_cast<size_t>(keep[k])];
  ggml_backend_tensor_set(in, out.data(), 0, out.size() * sizeof(float));
}

}  // namespace

// A null mt gives the plain run. Otherwise use_kernels decides whether the speaker tracks enter
// the graph as inputs or silence mel frames beforehand.
transcribe_status run_offline(ParakeetSession& s, const ParakeetModel& m, const float* pcm, int32_t n_samples,
                              const transcribe_run_params& params, const MultitalkerContext* mt) {
  // Asked once, before any work; this function does not poll it again during the computation.
  if (s.abort_callback != nullptr && s.abort_callback(s.abort_user_data)) {
    s.was_aborted = true;
    return TRANSCRIBE_STATUS_ABORTED;
  }
  debug::init_dump_dir();
  const ParakeetHParams& hp = m.hparams;
  if (!m.frontend) {
    log_printf(kErr, "parakeet run: model has no MelFrontend (load skipped?)");
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  int64_t t0 = now_us();
  int32_t n_mels = 0, n_frames = 0;
  if (transcribe_status st = m.frontend->compute(pcm, static_cast<size_t>(n_samples), s.mel, n_mels, n_frames, s.n_threads);
      st != TRANSCRIBE_STATUS_OK) {
    log_printf(kErr, "parakeet run: MelFrontend::compute failed (%s)", transcribe_status_string(st));
    return st;
  }
  s.mel_us = now_us() - t0;
  const int32_t valid = valid_mel_frames(hp, n_samples, n_frames);
  // Both counts are passed because the rows are n_frames apart until the trim; n_frames may change
  // only afterwards.
  keep_leading_frames(s.mel, n_mels, n_frames, valid);
  n_frames = valid;
  // Follows the trim, since masking uses the new n_frames as its row length.
  if (mt != nullptr && !mt->use_kernels) mask_features(s.mel, n_mels, n_frames, hp, *mt);
  if (transcribe_status st = fresh_compute_ctx(s); st != TRANSCRIBE_STATUS_OK) return st;
  const bool kernels = mt != nullptr && mt->use_kernels;
  std::vector<int32_t> keep;
  if (kernels) {
    // The last valid encoder frame of this utterance.
    const int32_t c = hp.att_context_style == fastconformer::AttContextStyle::chunked_limited ? 1 : 0;
    const int32_t q = ((((n_frames - (1 - c)) / 2 + c) / 2) + c) / 2;
    // Compared in 64 bits, as a large unsigned index would turn negative if narrowed first.
    for (uint32_t p : mt->keep_frames)
      if (static_cast<int64_t>(p) <= q) keep.push_back(static_cast<int32_t>(p));
  }
  EncoderGraph g;
  // Products through sgemm, shared over whichever thread count each compute
  // takes: faster than ggml's kernels from 1 to 4 threads, about even at 8, and
  // the same bytes at every count.
  build_encoder_graph(g, s.compute_ctx, m.weights, hp,
                      {.n_mel_frames = n_frames,
                       .kv_type = fastconformer::kv_type_for(s.kv_type),
                       .device = m.backend_name.c_str(),
                       .multitalker = kernels,
                       .n_keep = static_cast<int32_t>(keep.size()),
                       .blas_products = true});
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // The mask inputs are missing when the model has no speaker kernels, and the tracks would have
  // nowhere to go.
  if (kernels && (g.spk_mask_in == nullptr || g.bg_mask_in == nullptr)) {
    log_printf(kErr, "parakeet run: speaker supervision requested but model has no spk kernel");
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  if (transcribe_status st = ensure_sched(s, m); st != TRANSCRIBE_STATUS_OK) return st;
  // Releases the previous graph's allocation; the scheduler needs this before it takes a new
  // graph.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    log_printf(kErr, "parakeet run: ggml_backend_sched_alloc_graph failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // Input uploads come after allocation, because the tensors have no memory until then.
  upload(g.mel_in, s.mel);
  dump(g.mel_in, "enc.mel.in", "encoder.mel");
  if (kernels) {
    // The tracks are laid out in encoder frames, so their length comes from the subsampled output
    // and not from the mel.
    const int32_t T_sub = static_cast<int32_t>(g.pre_encode_out->ne[1]);
    // Fills of 1 here and 0 for the background make a frame without a track value count as the
    // target's.
    upload_speaker_track(g.spk_mask_in, mt->target, 1.0f, T_sub, keep);
    upload_speaker_track(g.bg_mask_in, mt->background, 0.0f, T_sub, keep);
    if (g.keep_in != nullptr) ggml_backend_tensor_set(g.keep_in, keep.data(), 0, keep.size() * sizeof(int32_t));
  }
  // The language is looked up only when the graph takes a prompt, so other models do not reject an
  // unknown one here.
  if (g.prompt_in != nullptr) {
    std::vector<int32_t> ids;
    if (transcribe_status st = prompt_ids(hp, params, ids); st != TRANSCRIBE_STATUS_OK) return st;
    if (transcribe_status st = upload_prompt(g.prompt_in, hp, ids); st != TRANSCRIBE_STATUS_OK) return st;
  }
  upload_positions(s, hp, g.pos_emb_in);
  if (g.chunked_mask_in != nullptr) {
    std::vector<float> mask;
    fastconformer::fill_chunked_mask(mask, static_cast<int32_t>(g.chunked_mask_in->ne[0]), hp.att_context_left,
                                     hp.att_context_right);
    upload(g.chunked_mask_in, mask);
    dump(g.chunked_mask_in, "enc.attn.chunked_mask", "encoder.attn.chunked_mask");
  }
  // The clock restarts after the uploads, so encode_us measures the graph computation alone.
  t0 = now_us();
  const ggml_status gs = backend::sched_compute(s.sched, g.graph, s.n_threads, s.thread_choice);
  if (gs != GGML_STATUS_SUCCESS) {
    log_printf(kErr, "parakeet run: ggml_backend_sched_graph_compute failed (%d)", static_cast<int>(gs));
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  s.encode_us = now_us() - t0;
  // If the head fails, no decode time from an earlier run is left behind.
  s.decode_us = 0;
  dump_encoder_stages(g);
  s.enc_out = g.output;
  const int32_t d = static_cast<int32_t>(g.output->ne[0]), T = static_cast<int32_t>(g.output->ne[1]);
  // Checked before the sizes are multiplied and used to size the host buffer.
  if (d < 1 || T < 1) {
    log_printf(kErr, "parakeet run: encoder output has degenerate shape [%d, %d]", d, T);
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  // The heads read host memory, while the output may sit on a device. With d as the first
  // dimension, the copy is T consecutive rows of d floats, as decode_encoder_output expects.
  s.enc_host.resize(static_cast<size_t>(d) * T);
  ggml_backend_tensor_get(g.output, s.enc_host.data(), 0, s.enc_host.size() * sizeof(float));
  return decode_encoder_output(s, m, params, s.enc_host.data(), T, d, -1, hp.has_prompt ? "dec.enc_out_prompted" : nullptr);
}

// The early return saves building the names below when dumping is off; dump itself skips stages
// the graph left null.
void dump_encoder_stages(const EncoderGraph& g) {
  if (!debug::dump_enabled()) return;
  dump(g.pre_encode_out, "enc.pre_encode.out", "encoder.pre_encode");
  // Both lists must keep the order of g.block0, as one index serves all three.
  const char* const names[] = {"enc.block.0.ff1", "enc.block.0.attn", "enc.block.0.conv", "enc.block.0.ff2",
                               "enc.block.0.out"};
  const char* const stages[] = {"encoder.block0.ff1", "encoder.block0.attn", "encoder.block0.conv", "encoder.block0.ff2",
                                "encoder.block0.out"};
  for (int i = 0; i < 5; ++i) dump(g.block0[i], names[i], stages[i]);
  const std::string mid = "enc.block." + std::to_string(g.mid_index) + ".out";
  const std::string last = "enc.block." + std::to_string(g.last_index) + ".out";
  dump(g.mid_out, mid.c_str(), "encoder.block.mid.out");
  dump(g.last_out, last.c_str(), "encoder.block.last.out");
  dump(g.final_out, "enc.final", "encoder.final");
  dump(g.prompted, "enc.prompted", "encoder.prompted");
}

// Returns null for a null session, one of another type, one without a model, or a model with no
// backends. The order matters: model_of dereferences s->model.
ParakeetSession* session_with_backends(transcribe_session* session) {
  auto* s = dynamic_cast<ParakeetSession*>(session);
  if (s == nullptr || s->model == nullptr || model_of(*s).selection.backends.empty()) return nullptr;
  return s;
}

// The cast is unchecked: a ParakeetSession must hold a ParakeetModel, and s.model must not be
// null.
const ParakeetModel& model_of(const ParakeetSession& s) { return static_cast<const ParakeetModel&>(*s.model); }

// Entry point for one utterance; an empty or null buffer is refused before any model state is
// touched.
transcribe_status run(transcribe_session* session, const float* pcm, int32_t n_samples,
                      const transcribe_run_params* params) {
  ParakeetSession* s = session_with_backends(session);
  if (n_samples < 1 || pcm == nullptr || s == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const ParakeetModel& m = model_of(*s);
  // Asking for diarisation from a model without a diariser gives the plain run, not an error.
  if (params->diarize == TRANSCRIBE_CONTROL_ON && m.diariser) return run_multitalker(*s, m, pcm, n_samples, *params);
  return run_offline(*s, m, pcm, n_samples, *params);
}

}  // namespace transcribe::parakeet
