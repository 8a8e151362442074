// Opening, freeing and describing sessions.
#include "core/session.hpp"

#include <algorithm>
#include <cstring>

#include "core/contain.hpp"
#include "core/model.hpp"

// The destructor is virtual, so the delete in destroy_session, made through a base pointer, also
// runs the derived family's destructor.
transcribe_session::~transcribe_session() = default;

// Moves the strings and vectors, so r must not be read for its text afterwards. Status and timings
// are not taken over, and has_result becomes true whatever r.has_result said.
void transcribe_session::take_result(transcribe::UtteranceResult&& r) {
  tokens = std::move(r.tokens);
  words = std::move(r.words);
  segments = std::move(r.segments);
  speaker_segments = std::move(r.speaker_segments);
  full_text = std::move(r.full_text);
  raw_text = std::move(r.raw_text);
  language = std::move(r.language);
  timestamp_kind = r.timestamp_kind;
  has_result = true;
}

// Commit mode and agreement window go back to 0 too, so stream begin has to store its own values
// after this call, not before.
void transcribe_session::reset_results() {
  tokens.clear();
  words.clear();
  segments.clear();
  speaker_segments.clear();
  full_text.clear();
  raw_text.clear();
  language.clear();
  timestamp_kind = 0;
  has_result = false;
  revision = 0;
  n_committed_segments = 0;
  n_committed_words = 0;
  n_committed_tokens = 0;
  last_status = 0;
  audio_us = 0;
  committed_audio_us = 0;
  commit_mode = 0;
  agreement_window = 0;
  committed_text.clear();
  tentative_text.clear();
  committed_prefix_len = 0;
  history.clear();
}

namespace transcribe {

// Copies rather than moves, so the session still holds its result afterwards. The status comes
// from the caller, not from the session's last_status.
UtteranceResult UtteranceResult::from_session(const transcribe_session& s, uint32_t status) {
  UtteranceResult r;
  r.tokens = s.tokens;
  r.words = s.words;
  r.segments = s.segments;
  r.speaker_segments = s.speaker_segments;
  r.full_text = s.full_text;
  r.raw_text = s.raw_text;
  r.language = s.language;
  r.timestamp_kind = s.timestamp_kind;
  r.has_result = s.has_result;
  r.status = status;
  r.mel_us = s.mel_us;
  r.encode_us = s.encode_us;
  r.decode_us = s.decode_us;
  return r;
}

void take_session_params(transcribe_session& s, transcribe_model* model, const transcribe_session_params* params) {
  s.model = model;
  // Without params the session keeps its member defaults: zero for threads, cache type and context
  // size.
  if (params == nullptr) return;
  s.n_threads = params->n_threads;
  s.kv_type = params->kv_type;
  s.n_ctx = params->struct_size >= 20 ? params->n_ctx : 0;
}

}  // namespace transcribe

namespace {

// owns_model and model are read before the delete, since s is gone afterwards. The session goes
// first and its model second, so a family destructor can still use the model.
void destroy_session(transcribe_session* s) {
  if (!s) return;
  transcribe_model* owned = s->owns_model ? s->model : nullptr;
  delete s;
  transcribe_model_free(owned);
}

}  // namespace

extern "C" {

TRANSCRIBE_API transcribe_status transcribe_session_init(transcribe_model* model, const transcribe_session_params* params,
                                                         transcribe_session** out) {
  if (!out) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  *out = nullptr;
  if (!model) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;

  transcribe_session_params p;
  transcribe_session_params_init(&p);
  if (params) {
    if (params->struct_size < 16) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    // Only what lies inside the caller's record is read; the rest keeps its default.
    std::memcpy(&p, params, std::min<uint64_t>(params->struct_size, sizeof p));
    // A size of 18 would have copied two of the four n_ctx bytes, so the half-filled value is
    // dropped.
    if (p.struct_size < 20) p.n_ctx = 0;  // a field cut by the caller's size is not read
  }
  if (p.n_threads < 0 || p.kv_type < 0 || p.kv_type > 2) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (p.struct_size >= 20 && p.n_ctx < 0) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // Checked before the call below, because a model without an architecture or a session_init hook
  // has nothing to build a session with.
  if (!model->arch || !model->arch->session_init) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;

  transcribe_status st = transcribe::contain("transcribe_session_init", [&] { return model->arch->session_init(model, &p, out); });
  // A family may fail after it has already stored a session in *out. That session is destroyed
  // here so that the caller gets null with every error. owns_model starts false and
  // transcribe_open sets it after this function succeeds, so the model stays with the caller.
  if (st != TRANSCRIBE_STATUS_OK && *out) {
    destroy_session(*out);
    *out = nullptr;
  }
  return st;
}

TRANSCRIBE_API transcribe_status transcribe_open(const char* path, const transcribe_model_load_params* load_params,
                                                 const transcribe_session_params* session_params,
                                                 transcribe_session** out) {
  if (!out) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  *out = nullptr;
  // Declared outside the lambda so that it can still be freed below when a later step fails.
  transcribe_model* model = nullptr;
  transcribe_status st = transcribe::contain("transcribe_open", [&] {
    transcribe_status s = transcribe_model_load_file(path, load_params, &model);
    if (s != TRANSCRIBE_STATUS_OK) return s;
    transcribe_session* session = nullptr;
    s = transcribe_session_init(model, session_params, &session);
    if (s != TRANSCRIBE_STATUS_OK) return s;
    // From here on, freeing the session frees the model as well. This has to follow a successful
    // init, since a failed one destroys its session and the model would be freed along with it.
    session->owns_model = true;
    *out = session;
    return s;
  });
  // An empty *out means no session took over the model, so it is released here. Once *out is set,
  // the session is the owner and a free here would be a second one.
  if (st != TRANSCRIBE_STATUS_OK && !*out) transcribe_model_free(model);
  return st;
}

TRANSCRIBE_API void transcribe_session_free(transcribe_session* session) { destroy_session(session); }

// Does the same as transcribe_session_free: whether the model goes too depends on owns_model, not
// on which of the two is called.
TRANSCRIBE_API void transcribe_close(transcribe_session* session) { destroy_session(session); }

TRANSCRIBE_API transcribe_model* transcribe_get_model(const transcribe_session* session) {
  // The pointer is borrowed; if the session owns its model, it dangles once the session is freed.
  return session ? session->model : nullptr;
}

TRANSCRIBE_API void transcribe_set_abort_callback(transcribe_session* session, transcribe_abort_callback callback,
                                                  void* user_data) {
  if (!session) return;
  session->abort_callback = callback;
  session->abort_user_data = user_data;
}

TRANSCRIBE_API bool transcribe_was_aborted(const transcribe_session* session) {
  return session && session->was_aborted;
}

TRANSCRIBE_API bool transcribe_was_truncated(const transcribe_session* session) {
  return session && session->was_truncated;
}

TRANSCRIBE_API transcribe_status transcribe_session_get_limits(const transcribe_session* session,
                                                               transcribe_session_limits* out) {
  if (!session || !out) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (out->struct_size < 32) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  const transcribe_model* m = session->model;
  out->reserved0 = 0;
  // Models without a context limit report 0 for context and cache size, and their audio limit
  // comes straight from the capabilities.
  if (!m || !m->ctx_limited || m->ctx_max <= 0) {
    out->n_ctx = 0;
    out->max_audio_ms = m ? m->capabilities.max_audio_ms : 0;
    out->kv_cache_bytes = 0;
    return TRANSCRIBE_STATUS_OK;
  }
  // A session may lower the model's context but not raise it. With ctx_max 1000, an n_ctx of 400
  // gives 400, while 0 or 2000 gives 1000.
  int32_t n = (session->n_ctx >= 1 && session->n_ctx < m->ctx_max) ? session->n_ctx : m->ctx_max;
  uint64_t elem = session->kv_type == 1 ? 4 : 2;
  // Widened to 64 bits before multiplying, so the product is not cut to 32.
  out->kv_cache_bytes = static_cast<uint64_t>(n) * m->kv_elems_per_pos * elem;
  if (m->audio_limit_fixed) {
    out->max_audio_ms = m->capabilities.max_audio_ms;
  } else {
    // Audio gets what the prompt and the reserved output leave over. With n 400, prompt 20 and
    // reserve 80, 300 positions remain; at 40 ms each that is 12000 ms. The subtraction is signed,
    // so a context too small for both goes negative and reports 0.
    int64_t usable = static_cast<int64_t>(n) - m->fixed_prompt_tokens - m->reserved_gen_tokens;
    out->max_audio_ms = (usable > 0 && m->ms_per_ctx_token > 0)
                            ? static_cast<int64_t>(m->ms_per_ctx_token * static_cast<double>(usable))
                            : 0;
  }
  out->n_ctx = n;
  return TRANSCRIBE_STATUS_OK;
}

}  // extern "C"
