// The records most families build on: a model whose weights sit in one
// context and one buffer on its chosen devices, and a session that computes on
// its own instances of those devices through one scheduler and graph context.
// Each frees what it holds when it goes; a family's own parts go first.
#pragma once

#include <memory>

#include "blocks/encdec.hpp"
#include "core/backend.hpp"
#include "core/model.hpp"
#include "core/session.hpp"

namespace transcribe {

class GraphModel : public transcribe_model {
 public:
  ~GraphModel() override;

  ggml_context* weights_ctx = nullptr;
  backend::BackendSelection backend_selection;
  ggml_backend_buffer_t weights_buffer = nullptr;
};

struct GraphSession : transcribe_session {
  ~GraphSession() override;

  moonshine::GraphCtx compute_ctx;
  backend::BackendSelection backends;  // this session's own instances of the model's devices
  ggml_backend_sched_t sched = nullptr;
};

// A session of the family `arch` on `model` with the caller's parameters;
// ready(session) finishes it and may refuse it with a status of its own.
template <class Session, class Ready>
transcribe_status new_session(const ArchOps& arch, transcribe_model* model, const transcribe_session_params* params,
                              transcribe_session** out, Ready ready) {
  if (out == nullptr || model == nullptr || model->arch != &arch) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto s = std::make_unique<Session>();
  take_session_params(*s, model, params);
  if (transcribe_status st = ready(*s); st != TRANSCRIBE_STATUS_OK) return st;
  *out = s.release();
  return TRANSCRIBE_STATUS_OK;
}

template <class Session>
transcribe_status new_session(const ArchOps& arch, transcribe_model* model, const transcribe_session_params* params,
                              transcribe_session** out) {
  return new_session<Session>(arch, model, params, out, [](Session&) { return TRANSCRIBE_STATUS_OK; });
}

}  // namespace transcribe
