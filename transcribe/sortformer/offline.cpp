// The whole-input forward behind the offline dumps: the Parakeet encoder graph
// over every feature frame, then the diariser's projection, transformer and head.
#include <cstdint>

#include "blocks/diariser/stream.hpp"
#include "blocks/dump.hpp"
#include "blocks/fastconformer/encoder.hpp"
#include "core/backend.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "sortformer/model.hpp"

namespace transcribe::sortformer {

namespace {

constexpr auto kFail = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;

}  // namespace

transcribe_status offline_dump_forward(SortformerSession& s, const SortformerModel& m, int32_t n_frames) {
  const diariser::Network& c = m.core;
  s.offline_ctx.reset();
  s.offline_ctx = new_context(16u << 20, true, "sortformer offline forward");
  if (s.offline_ctx == nullptr) return kFail;
  fastconformer::EncoderGraph g;
  // F32 keys and values, as the streamed sequence graph uses.
  fastconformer::build_encoder_graph(g, s.offline_ctx, c.encoder_weights, c.encoder, n_frames, 0,
                                     m.backend_name.c_str(), nullptr, 1, false, nullptr);
  if (g.mel_in == nullptr || g.output == nullptr || g.graph == nullptr) return kFail;
  HeadStages stages;
  ggml_tensor* probs = build_head(s.offline_ctx, c.hparams, c.diar, g.output, &stages);
  debug::mark_output(stages.proj);
  debug::mark_output(stages.transformer);
  debug::mark_output(probs);
  ggml_build_forward_expand(g.graph, probs);
  if (ensure_scheduler(s, m) != TRANSCRIBE_STATUS_OK) return kFail;
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) return kFail;
  if (s.features.size() * sizeof(float) != ggml_nbytes(g.mel_in)) return kFail;
  ggml_backend_tensor_set(g.mel_in, s.features.data(), 0, ggml_nbytes(g.mel_in));
  debug::dump_tensor("enc.mel.in", g.mel_in, "frontend");
  if (g.pos_emb_in != nullptr) {
    make_rel_pos_table(s.state.pos_table, s.state.pos_scratch, static_cast<int32_t>(g.pos_emb_in->ne[1]),
                       c.encoder.d_model);
    ggml_backend_tensor_set(g.pos_emb_in, s.state.pos_table.data(), 0, ggml_nbytes(g.pos_emb_in));
  }
  if (backend::sched_compute(s.sched, g.graph, s.n_threads, s.thread_choice) != GGML_STATUS_SUCCESS) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "sortformer offline forward: graph_compute failed");
    return kFail;
  }
  debug::dump_tensor("enc.fastconformer.out", g.output, "encoder");
  debug::dump_tensor("enc.encoder_proj.out", stages.proj, "encoder");
  debug::dump_tensor("enc.transformer.out", stages.transformer, "encoder");
  debug::dump_tensor("diar.preds_offline", probs, "encoder");
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::sortformer
