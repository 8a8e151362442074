/*
 * Runs one utterance through the encoder and leaves its frames in s.enc_out. The graph is rebuilt
 * for the exact sample count, allocated by the scheduler, filled with samples and positions,
 * computed and read back, in that order. The batch flag changes the log wording, silences the
 * compute error and turns off the stage dumps.
 */
#include <numeric>

#include "blocks/dump.hpp"
#include "blocks/encdec_dumps.hpp"
#include "core/log.hpp"
#include "ggml-backend.h"
#include "moonshine/graphs.hpp"
#include "moonshine/model.hpp"

namespace transcribe::moonshine {

transcribe_status encode(MoonshineSession& s, const MoonshineModel& m, const float* pcm, int32_t n_samples, bool batch,
                         const char* who, int32_t& T_enc) {
  // Cleared first so that any early return reports zero frames.
  T_enc = 0;
  if (!encdec::reset_graph_ctx(s.graph, 8u << 20)) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, batch ? "moonshine encode: compute context allocation failed — out of memory."
                                                 : "moonshine run: compute context allocation failed (encoder) — out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  EncoderGraph g = build_encoder(s.graph, m.weights, m.hparams, n_samples, s.flash_encoder);
  // build_encoder signals bad or too short input by leaving these pointers null.
  if (g.audio == nullptr || g.output == nullptr || g.graph == nullptr) return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  if (transcribe_status st = ensure_sched(s, m, who); st != TRANSCRIBE_STATUS_OK) return st;
  // Clears the scheduler's previous graph. The uploads below need the memory that the following
  // allocation assigns.
  ggml_backend_sched_reset(s.sched);
  if (!ggml_backend_sched_alloc_graph(s.sched, g.graph)) {
    log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, batch ? "moonshine encode: encoder graph allocation failed — out of memory."
                                                 : "moonshine run: encoder graph allocation failed — out of memory.");
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  }
  ggml_backend_tensor_set(g.audio, pcm, 0, static_cast<size_t>(n_samples) * sizeof(float));
  // One position per encoder frame, counting from 0, for the rotary embedding.
  std::vector<int32_t> pos(static_cast<size_t>(g.T_enc));
  std::iota(pos.begin(), pos.end(), 0);
  ggml_backend_tensor_set(g.pos, pos.data(), 0, pos.size() * sizeof(int32_t));
  if (backend::sched_compute(s.sched, g.graph, s.n_threads, s.thread_choice) != GGML_STATUS_SUCCESS) {
    if (!batch) log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "moonshine run: encoder compute failed");
    return TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  }
  if (!batch && debug::dump_enabled()) {
    debug::dump_tensor("enc.audio.in", g.audio, "encoder.audio.in");
    debug::dump_tensor("enc.conv1.out", g.conv1, "encoder.conv1");
    debug::dump_tensor("enc.groupnorm.out", g.groupnorm, "encoder.groupnorm");
    debug::dump_tensor("enc.conv2.out", g.conv2, "encoder.conv2");
    debug::dump_tensor("enc.conv3.out", g.conv3, "encoder.conv3");
    encdec::dump_layers(g.layers, "enc.block.%zu.out", "encoder.block%zu.out", nullptr);
    debug::dump_tensor("enc.final", g.output, "encoder.final");
  }
  T_enc = g.T_enc;
  s.enc_out.resize(static_cast<size_t>(T_enc) * m.hparams.dec_d_model);
  // Copied to host memory because the next call resets the graph context and its tensors with it.
  ggml_backend_tensor_get(g.output, s.enc_out.data(), 0, s.enc_out.size() * sizeof(float));
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::moonshine
