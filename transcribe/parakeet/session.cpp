/*
 * Creates a session bound to a model of this architecture, and puts the transducer decoder back to
 * the start-of-stream state from which both streaming modes begin.
 */
#include <memory>

#include "core/context.hpp"
#include "parakeet/arch.hpp"
#include "parakeet/model.hpp"

namespace transcribe::parakeet {

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
  if (out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (model == nullptr || model->arch != &arch_ops()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto s = std::make_unique<ParakeetSession>();
  s->model = model;
  if (params != nullptr) {
    s->n_threads = params->n_threads;
    s->kv_type = params->kv_type;
  }
  *out = s.release();
  return TRANSCRIBE_STATUS_OK;
}

void reset_decoder_state(ParakeetSession& s, const ParakeetModel& m) {
  // Sized from the loaded predictor; LSTM state, last token and frame offset restart together, or
  // a new stream would continue the previous one's text and times.
  init_lstm_state(s.stream_lstm, static_cast<int32_t>(m.decoder.pred.layers.size()), m.decoder.pred.H);
  s.stream_last_token = -1;
  s.stream_frame_offset = 0;
}

}  // namespace transcribe::parakeet
