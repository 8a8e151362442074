#include "blocks/graph_family.hpp"

#include "ggml.h"

namespace transcribe {

GraphModel::~GraphModel() {
  if (weights_ctx != nullptr) ggml_free(weights_ctx);
  weights_ctx = nullptr;
  backend::free_buffer_guarded(weights_buffer);
  weights_buffer = nullptr;
  backend::release_selection(backend_selection);
  primary_backend = nullptr;
}

GraphSession::~GraphSession() {
  backend::free_sched_guarded(sched);
  sched = nullptr;
  backend::release_selection(backends);
  moonshine::free_graph_ctx(compute_ctx);
}

}  // namespace transcribe
