// What a Moonshine model and session own besides their own records: the
// weights' context, buffer and backends; the session's graph context,
// backends, thread pool and scheduler. Each frees what it owns.
#pragma once

#include <cstdint>
#include <memory>

#include "blocks/encdec.hpp"
#include "core/backend.hpp"
#include "core/ggml_owner.hpp"
#include "core/model.hpp"
#include "core/session.hpp"
#include "core/thread_choice.hpp"
#include "core/thread_pool.hpp"
#include "ggml-backend.h"
#include "ggml.h"
#include "transcribe.h"

namespace transcribe::encdec {

struct EncDecModel : transcribe_model {
  ContextPtr weights_ctx;
  backend::BackendSelection selection;
  BufferPtr weights_buffer;
};

struct EncDecSession : transcribe_session {
  GraphCtx graph;
  // The session's own instances of the model's backends, and the scheduler over them.
  backend::ThreadPool threads;
  int32_t max_threads = 0;
  backend::BackendSelection backends;
  SchedPtr sched;
  bool flash_encoder = true;
  bool flash_decoder = true;
  // Test seam: the batched decode that GPU backends take, on any backend.
  bool force_batched = false;
};

// The record of a Moonshine family: its name and its load, session, run and batch entries.
constexpr ArchOps encdec_arch(const char* name, decltype(ArchOps::load) load,
                              decltype(ArchOps::session_init) session_init, decltype(ArchOps::run) run,
                              decltype(ArchOps::run_batch) run_batch) {
  return ArchOps{.name = name, .load = load, .session_init = session_init, .run = run, .run_batch = run_batch};
}

// The KV element type of a session's kv_type: 2 is F16, anything else F32.
inline ggml_type kv_element_type(int32_t kv_type) { return kv_type == 2 ? GGML_TYPE_F16 : GGML_TYPE_F32; }

// Whether the backend kind decodes token by token (unknown, cpu, accel).
inline bool per_token_kind(int32_t kind) { return kind == 0 || kind == 1 || kind == 7; }

// Takes the caller's thread count and KV type and picks flash attention: the
// decoder's stays off on Metal unless metal_flash_decoder; the environment has the last word.
void init_session(EncDecSession& s, transcribe_model* model, const transcribe_session_params* params,
                  bool metal_flash_decoder);

// A new Session over a model of the record `arch`.
template <class Session>
transcribe_status open_session(transcribe_model* model, const ArchOps& arch, const transcribe_session_params* params,
                               bool metal_flash_decoder, transcribe_session** out) {
  if (out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  *out = nullptr;
  if (model == nullptr || model->arch != &arch) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  auto s = std::make_unique<Session>();
  init_session(*s, model, params, metal_flash_decoder);
  *out = s.release();
  return TRANSCRIBE_STATUS_OK;
}

// The session's backends and scheduler, made on first use, with its thread count applied.
transcribe_status ensure_sched(EncDecSession& s, const EncDecModel& m, const char* who);

}  // namespace transcribe::encdec
