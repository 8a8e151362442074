/*
 * Prepares a session to run graphs: init_session copies the caller's settings and picks flash
 * attention when the session opens, and ensure_sched later starts the backends and the scheduler.
 * init_session comes first, because ensure_sched applies the thread count it stored.
 */
#include "blocks/encdec_model.hpp"

#include "core/log.hpp"

namespace transcribe::encdec {

void init_session(EncDecSession& s, transcribe_model* model, const transcribe_session_params* params,
                  bool metal_flash_decoder) {
  s.model = model;
  if (params != nullptr) {
    s.n_threads = params->n_threads;
    s.kv_type = params->kv_type;
  }
  // The cast is unchecked, so the caller must pass an EncDecModel; open_session compares the
  // model's record before it calls here.
  const auto& m = static_cast<const EncDecModel&>(*model);
  s.flash_encoder = true;
  s.flash_decoder = metal_flash_decoder || m.selection.primary_kind != TRANSCRIBE_BACKEND_KIND_METAL;
  env::apply_flash_overrides(s.flash_encoder, s.flash_decoder);
}

transcribe_status ensure_sched(EncDecSession& s, const EncDecModel& m, const char* who) {
  if (s.sched == nullptr) {
    if (transcribe_status st = backend::start_session_backends(m.selection, who, s.backends); st != TRANSCRIBE_STATUS_OK)
      return st;
    bool out_of_memory = false;
    s.sched.reset(backend::new_sched(s.backends.backends, 16384, who, out_of_memory));
    if (s.sched == nullptr) {
      log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "%s: ggml_backend_sched_new failed", who);
      return out_of_memory ? TRANSCRIBE_STATUS_OUT_OF_MEMORY : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
    }
  }
  // Stands outside the branch so that a changed n_threads takes effect even when the scheduler
  // already exists.
  backend::set_pooled_threads(s.sched, s.backends.backends, s.n_threads, s.threads, s.max_threads);
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::encdec
