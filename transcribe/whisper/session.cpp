/*
 * Creates Whisper sessions, keeps their compute context and scheduler ready for reuse, and serves
 * the C calls for run options and per-window traces. A new session holds settings only; its
 * backends and scheduler appear when ensure_sched() is first called. Each graph then takes the
 * shared context through ensure_compute_ctx(), which discards what was built there before. A run
 * leaves its traces in the session, and the C getters read them afterwards through as_whisper(),
 * which screens out sessions of other models.
 */
#include "whisper/session.hpp"

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/backend.hpp"
#include "core/context.hpp"
#include "core/log.hpp"
#include "whisper/arch.hpp"
#include "whisper/model.hpp"

namespace transcribe::whisper {

transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out) {
    // The output is nulled before the other checks, so a refused model leaves the caller with null
    // and not a stale pointer.
    if (out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    *out = nullptr;
    if (model == nullptr || model->arch != &arch_ops()) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    auto s = std::make_unique<WhisperSession>();
    s->model = model;
    if (params != nullptr) {
        s->n_threads = params->n_threads;
        s->kv_type = params->kv_type;
    }
    s->kv_cache.n_seq = 1;
    s->flash_encoder = true;
    s->flash_decoder = true;
    // Comes after the defaults so that settings from the environment win over them.
    env::apply_flash_overrides(s->flash_encoder, s->flash_decoder);
    *out = s.release();
    return TRANSCRIBE_STATUS_OK;
}

bool ensure_compute_ctx(WhisperSession& s, size_t size) {
    // A context that is large enough is reused whatever size is asked: one of 8 MiB also serves a
    // request for 4. The reset invalidates every tensor made in it.
    if (s.compute_ctx != nullptr && s.compute_ctx_size >= size) {
        ggml_reset(s.compute_ctx);
        return true;
    }
    // The old context goes first and the size drops to 0, so a failed allocation leaves a
    // consistent empty state and the next call tries again.
    s.compute_ctx.reset();
    s.compute_ctx_size = 0;
    s.compute_ctx = new_context(size, true, "whisper run");
    if (s.compute_ctx == nullptr) return false;
    s.compute_ctx_size = size;
    return true;
}

transcribe_status ensure_sched(WhisperSession& s, const WhisperModel& m) {
    if (s.sched == nullptr) {
        if (transcribe_status st = backend::start_session_backends(m.selection, "whisper run", s.backends);
            st != TRANSCRIBE_STATUS_OK)
            return st;
        bool out_of_memory = false;
        s.sched.reset(backend::new_sched(s.backends.backends, 16384, "whisper run", out_of_memory));
        if (s.sched == nullptr) {
            log_printf(TRANSCRIBE_LOG_LEVEL_ERROR, "whisper run: ggml_backend_sched_new failed");
            return out_of_memory ? TRANSCRIBE_STATUS_OUT_OF_MEMORY : TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
        }
    }
    // Runs on every call, not just the first, so a changed n_threads reaches the next graphs.
    backend::set_pooled_threads(s.sched, s.backends.backends, s.n_threads, s.threads, s.max_threads);
    return TRANSCRIBE_STATUS_OK;
}

const WhisperSession* as_whisper(const transcribe_session* s) {
    if (s == nullptr || s->model == nullptr || s->model->arch == nullptr || s->model->arch->name == nullptr) return nullptr;
    if (std::strcmp(s->model->arch->name, "whisper") != 0) return nullptr;
    return dynamic_cast<const WhisperSession*>(s);
}

}  // namespace transcribe::whisper

extern "C" {

TRANSCRIBE_API void transcribe_whisper_run_ext_init(transcribe_whisper_run_ext* ext) {
    if (ext == nullptr) return;
    // Options not set below stay zero, which leaves condition_on_prev_tokens off.
    std::memset(ext, 0, sizeof(*ext));
    ext->struct_size = sizeof(*ext);
    ext->kind = transcribe::whisper::kRunExtKind;
    ext->max_prompt_tokens = 223;
    ext->temperature_increment = 0.2f;
    ext->compression_ratio_threshold = 2.4f;
    ext->logprob_threshold = -1.0f;
    ext->no_speech_threshold = 0.6f;
    ext->seed = transcribe::whisper::kDefaultSeed;
    ext->max_initial_timestamp = 1.0f;
}

TRANSCRIBE_API void transcribe_whisper_chunk_trace_init(transcribe_whisper_chunk_trace* trace) {
    if (trace == nullptr) return;
    std::memset(trace, 0, sizeof(*trace));
    // transcribe_get_whisper_chunk_trace() refuses a struct whose size is too small, so callers
    // need this before asking for a trace.
    trace->struct_size = sizeof(*trace);
}

TRANSCRIBE_API int32_t transcribe_get_whisper_chunk_count(const transcribe_session* session) {
    const auto* ws = transcribe::whisper::as_whisper(session);
    return ws != nullptr ? static_cast<int32_t>(ws->chunk_traces.size()) : 0;
}

TRANSCRIBE_API transcribe_status transcribe_get_whisper_chunk_trace(const transcribe_session* session, int32_t index,
                                                                    transcribe_whisper_chunk_trace* out) {
    if (out == nullptr) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
    if (out->struct_size < sizeof(transcribe_whisper_chunk_trace)) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    // The leading 8 bytes hold the caller's struct_size and are left alone. A larger struct is
    // accepted, but its bytes past the known layout are not written.
    constexpr size_t kBody = sizeof(transcribe_whisper_chunk_trace) - sizeof(uint64_t);
    auto* body = reinterpret_cast<unsigned char*>(out) + sizeof(uint64_t);
    std::memset(body, 0, kBody);
    const auto* ws = transcribe::whisper::as_whisper(session);
    // A bad index or a session of another model still returns OK, with the body zeroed; callers
    // tell the difference by the chunk count.
    if (ws == nullptr || index < 0 || static_cast<size_t>(index) >= ws->chunk_traces.size()) {
        return TRANSCRIBE_STATUS_OK;
    }
    std::memcpy(body, reinterpret_cast<const unsigned char*>(&ws->chunk_traces[index]) + sizeof(uint64_t), kBody);
    return TRANSCRIBE_STATUS_OK;
}

}  // extern "C"
