// What a Moonshine model and session own besides their own records: the
// weights' context, buffer and backends; the session's graph context,
// backends, thread pool and scheduler. Each frees what it owns.
#pragma once

#include <cstdint>

#include "blocks/encdec.hpp"
#include "core/backend.hpp"
#include "core/model.hpp"
#include "core/session.hpp"
#include "core/thread_pool.hpp"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::moonshine {

struct EncDecModel : transcribe_model {
  ~EncDecModel() override;

  ggml_context* weights_ctx = nullptr;
  backend::BackendSelection selection;
  ggml_backend_buffer_t weights_buffer = nullptr;
};

struct EncDecSession : transcribe_session {
  ~EncDecSession() override;

  GraphCtx graph;
  // The session's own instances of the model's backends, and the scheduler over them.
  backend::BackendSelection backends;
  backend::ThreadPool threads;
  int32_t max_threads = 0;
  ggml_backend_sched_t sched = nullptr;
  bool flash_encoder = true;
  bool flash_decoder = true;
  // Test seam: the batched decode that GPU backends take, on any backend.
  bool force_batched = false;
};

// The session's backends and scheduler, made on first use, with its thread count applied.
transcribe_status ensure_sched(EncDecSession& s, const EncDecModel& m, const char* who);

}  // namespace transcribe::moonshine
