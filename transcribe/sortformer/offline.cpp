// The whole-input forward behind the offline dumps: the pre-encoder over every
// feature frame, then the streamed loop's sequence graph over all of it.
#include <cstdint>

#include "blocks/conformer.hpp"
#include "blocks/diariser/stream.hpp"
#include "blocks/dump.hpp"
#include "blocks/fastconformer/encoder.hpp"
#include "core/backend.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "sortformer/model.hpp"

namespace transcribe::sortformer {

namespace {

// Every failure in this file gives this one status, including a failed allocation or compute.
constexpr auto kFail = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

}  // namespace

// Runs before the streamed loop and reads s.features, so the frontend must already have filled
// them for the same n_frames. It shares the session's scheduler and position-table buffers with
// that loop. Tensors are described first, then allocated by the scheduler, and only then given
// data.
transcribe_status offline_dump_forward(SortformerSession& s, const SortformerModel& m, int32_t n_frames) {
  const diariser::Network& c = m.core;
  const fastconformer::HParams& enc = c.encoder;
  // Frees the context of an earlier dump before the new one is made, so two never exist at once.
  s.offline_ctx.reset();
  s.offline_ctx = new_context(16u << 20, true, "sortformer offline forward");
  if (s.offline_ctx == nullptr) return kFail;
  ggml_context* ctx = s.offline_ctx.get();
  const fastconformer::EncoderSwitches sw = fastconformer::encoder_switches(m.backend_name.c_str(), enc);
  const uint8_t flags[4] = {sw.direct_pw, sw.direct_dw, sw.front_dw, 0};
  ggml_tensor* mel = fastconformer::input(ctx, "mel.in", GGML_TYPE_F32, n_frames, enc.num_mels, 1, 1);
  debug::mark_output(mel);
  ggml_tensor* emb = conformer::build_pre_encode(ctx, fastconformer::pre_encode_weights(c.encoder_weights), mel, flags,
                                                 "enc.pre_encode", "sortformer", nullptr);
  if (emb == nullptr) return kFail;
  debug::mark_output(emb);
  const int64_t T = emb->ne[1];
  // One row for each relative offset between two of the T frames, from -(T-1) to T-1. T = 5 gives
  // 9 rows.
  ggml_tensor* pos = fastconformer::input(ctx, "pos_emb.in", GGML_TYPE_F32, enc.d_model, 2 * T - 1);
  HeadStages stages;
  ggml_tensor* probs = build_sequence(ctx, c.hparams, enc, c.encoder_weights, c.diar,
                                      ggml_reshape_2d(ctx, emb, enc.d_model, T), pos, m.backend_name.c_str(), &stages);
  if (probs == nullptr) return kFail;
  debug::mark_output(stages.encoder);
  debug::mark_output(stages.proj);
  debug::mark_output(stages.transformer);
  // Marks the result as an output so that the allocator does not reuse its memory before it is
  // dumped.
  ggml_set_output(probs);
  // The node limit matches the 8192 that ensure_scheduler gives the scheduler; raise both
  // together.
  ggml_cgraph* graph = ggml_new_graph_custom(ctx, 8192, false);
  ggml_build_forward_expand(graph, probs);
  // Needed here because run calls this function before its own ensure_scheduler call.
  if (ensure_scheduler(s, m) != TRANSCRIBE_STATUS_OK) return kFail;
  // Drops the allocation of whatever graph the scheduler held before, which must happen before a
  // new one is allocated.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, graph)) return kFail;
  // The copy below takes its length from the tensor, so a feature vector of another size would be
  // read past its end or cut short.
  if (s.features.size() * sizeof(float) != ggml_nbytes(mel)) return kFail;
  ggml_backend_tensor_set(mel, s.features.data(), 0, ggml_nbytes(mel));
  debug::dump_tensor("enc.mel.in", mel, "frontend");
  make_rel_pos_table(s.state.pos_table, s.state.pos_scratch, static_cast<int32_t>(2 * T - 1), enc.d_model);
  // The scheduler gives memory only to tensors that the graph reaches. If the graph does not use
  // positions, pos has no buffer and cannot be written.
  if (pos->buffer != nullptr) ggml_backend_tensor_set(pos, s.state.pos_table.data(), 0, ggml_nbytes(pos));
  if (backend::sched_compute(s.sched, graph, s.n_threads, s.thread_choice) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "sortformer offline forward: graph_compute failed");
    return kFail;
  }
  debug::dump_tensor("enc.pre_encode.out", emb, "encoder");
  debug::dump_tensor("enc.fastconformer.out", stages.encoder, "encoder");
  debug::dump_tensor("enc.encoder_proj.out", stages.proj, "encoder");
  debug::dump_tensor("enc.transformer.out", stages.transformer, "encoder");
  debug::dump_tensor("diar.preds_offline", probs, "encoder");
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::sortformer
