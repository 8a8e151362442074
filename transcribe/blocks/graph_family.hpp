// The records most families build on: a model whose weights sit in one
// context and one buffer on its chosen devices, and a session that computes on
// its own instances of those devices through one scheduler and graph context.
// Each frees what it holds when it goes; a family's own parts go first.
#pragma once

#include <functional>
#include <memory>

#include "blocks/encdec.hpp"
#include "core/backend.hpp"
#include "core/ggml_owner.hpp"
#include "core/model.hpp"
#include "core/session.hpp"

namespace transcribe {

class GraphModel : public transcribe_model {
 public:
  ContextPtr weights_ctx;
  backend::BackendSelection backend_selection;
  BufferPtr weights_buffer;
};

struct GraphSession : transcribe_session {
  encdec::GraphCtx compute_ctx;
  backend::BackendSelection backends;  // this session's own instances of the model's devices
  SchedPtr sched;
};

// Logs "<who> run: <what> — out of memory." with the advice to split long
// audio, and answers TRANSCRIBE_STATUS_OUT_OF_MEMORY.
transcribe_status out_of_memory(const char* who, const char* what);

// Logs the warning "<who> run: <text>", naming the batch's utterance when
// `utterance` >= 0.
void warn_run(const char* who, int32_t utterance, const char* text);

// Reads the file's tensors into the model's weights slots; bind() names them.
transcribe_status load_weights(GraphModel& m, const ModelFile& file, const transcribe_model_load_params* params,
                               const char* who, const std::function<transcribe_status()>& bind);

// The same with the family's own bind_weights(context, hyper-parameters, weights).
template <class Model>
transcribe_status load_family_weights(Model& m, const ModelFile& file, const transcribe_model_load_params* params,
                                      const char* who) {
  return load_weights(m, file, params, who, [&m] { return bind_weights(m.weights_ctx.get(), m.hparams, m.weights); });
}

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
