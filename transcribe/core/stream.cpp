// Stream state machine: begin, feed, finalize, reset and the stream getters.
#include "core/stream.hpp"

#include <algorithm>
#include <cstring>

#include "core/contain.hpp"
#include "core/model.hpp"
#include "core/samples.hpp"

namespace transcribe::stream {
namespace {

// Static storage, so the pointer handed out for an empty result stays valid whatever happens to
// the session.
const char kEmptyText[] = "";

// Checks the caller's update and clears it up to its own size.
transcribe_status prepare_update(transcribe_stream_update* u) {
  if (!u) return TRANSCRIBE_STATUS_OK;
  // The first 40 bytes must be present because fill_update writes `changed` and `revision` without
  // a size check; it tests the size for the two flags after them.
  if (u->struct_size < 40) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  uint64_t size = u->struct_size;
  // Clears no more than the caller's record holds and no more than this build knows. The size is
  // wiped along with the rest, so it is put back afterwards. fill_update depends on this clearing:
  // a `changed` found true later must have come from the family.
  std::memset(static_cast<void*>(u), 0, std::min<uint64_t>(size, sizeof *u));
  u->struct_size = size;
  return TRANSCRIBE_STATUS_OK;
}

// Both the FAILED state and last_status are set here, so calls refused for bad arguments leave
// them alone. After a failure feed and finalize are refused until a new begin succeeds.
transcribe_status fail(transcribe_session* s, transcribe_status st) {
  s->stream_state = TRANSCRIBE_STREAM_FAILED;
  s->last_status = st;
  return st;
}

transcribe_status begin(transcribe_session* s, const transcribe_run_params* run_params,
                        const transcribe_stream_params* stream_params) {
  if (!s) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (run_params && run_params->struct_size < 68) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  transcribe_stream_params sp;
  transcribe_stream_params_init(&sp);
  if (stream_params) {
    if (stream_params->struct_size < 16) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    std::memcpy(&sp, stream_params, std::min<uint64_t>(stream_params->struct_size, sizeof sp));
    // Fields cut by the caller's size keep their defaults.
    if (sp.struct_size < 20) sp.commit_mode = 0;
    // Applies to a record of 20 to 23 bytes as well, where commit_mode is whole but the window is
    // cut. A window of 0 later makes agreed_length compare three hypotheses.
    if (sp.struct_size < 24) sp.agreement_window = 0;
  }
  if (sp.commit_mode > 2 || sp.agreement_window > 32) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // Finalized and failed sessions pass, so a new stream can begin without a reset; an active one
  // has to be finalized or reset first.
  if (s->stream_state == TRANSCRIBE_STREAM_ACTIVE) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;

  transcribe_model* m = s->model;
  // All three hooks are required up front, so a stream cannot start on a family that has no way to
  // feed or finish it.
  const ArchOps* ops = m ? m->arch : nullptr;
  if (!ops || !m->capabilities.streaming || !ops->stream_begin || !ops->stream_feed || !ops->stream_finalize)
    return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;

  // Works on a copy because the language and ext pointers are replaced further down, which must
  // not show in the caller's record.
  transcribe_run_params rp = copy_run_params(run_params);
  if (transcribe_status st = validate_run_params(s, rp); st != TRANSCRIBE_STATUS_OK) return st;
  if (rp.task == TRANSCRIBE_TASK_TRANSLATE) return TRANSCRIBE_STATUS_UNSUPPORTED_TASK;
  if (sp.ext) {
    if (sp.ext->struct_size < 16) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
    if (!ops->accepts_ext_kind || !ops->accepts_ext_kind(m, 1, sp.ext->kind)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  }
  warn_unsupported_controls(m, &rp);
  // Last chance for the family to refuse before the session's previous result is cleared.
  if (ops->stream_prepare) {
    if (transcribe_status st = ops->stream_prepare(s, &rp, &sp); st != TRANSCRIBE_STATUS_OK) return st;
  }

  // Runs after the checks and before the fields below, because it zeroes commit_mode,
  // agreement_window and last_status.
  s->reset_results();
  s->was_aborted = false;
  s->mel_us = s->encode_us = s->decode_us = 0;
  s->stream_state = TRANSCRIBE_STREAM_ACTIVE;
  s->commit_mode = sp.commit_mode;
  s->agreement_window = sp.agreement_window;
  s->stream_language = rp.language ? rp.language : "";
  s->stream_target_language = rp.target_language ? rp.target_language : "";

  // The family keeps pointers into the session's copies, not the caller's strings.
  rp.language = rp.language ? s->stream_language.c_str() : nullptr;
  // A language the caller left null stays null here, although the session stores an empty string
  // for it.
  rp.target_language = rp.target_language ? s->stream_target_language.c_str() : nullptr;
  rp.ext = nullptr;
  // rp and sp are locals of this call, so a family that needs them during later feeds has to copy
  // them.
  transcribe_status st = ops->stream_begin(s, &rp, &sp);
  return st == TRANSCRIBE_STATUS_OK ? st : fail(s, st);
}

transcribe_status feed(transcribe_session* s, const float* pcm, int32_t n_samples, transcribe_stream_update* u) {
  // Comes before the session checks, so a call refused below still hands back a cleared update.
  if (transcribe_status st = prepare_update(u); st != TRANSCRIBE_STATUS_OK) return st;
  if (n_samples < 1 || !pcm || !s || s->stream_state != TRANSCRIBE_STREAM_ACTIVE)
    return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // A refused block leaves the stream active: the caller may feed the next one.
  if (transcribe_status st = refuse_non_finite("transcribe_stream_feed", pcm, n_samples); st != TRANSCRIBE_STATUS_OK)
    return st;
  if (!s->model || !s->model->arch || !s->model->arch->stream_feed) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;

  // Taken before the family runs, because it writes its new hypothesis into the session itself.
  // fill_update compares against these values to decide whether the revision moves.
  uint32_t prev_revision = s->revision;
  std::string prev_text = s->full_text;
  bool prev_has_result = s->has_result;
  s->update_changed_set = false;
  transcribe_status st = s->model->arch->stream_feed(s, pcm, n_samples, u);
  if (st != TRANSCRIBE_STATUS_OK) return fail(s, st);

  // Must precede fill_update, which needs to know whether the committed or tentative part changed.
  // The revision can move for that alone, even when full_text is the same as before.
  TextChange change = update_text(s, false);
  // In mode 1 update_text commits no text before the end, so counts reported by the family are
  // zeroed to agree with the empty committed text.
  if (s->commit_mode == 1) s->n_committed_segments = s->n_committed_words = s->n_committed_tokens = 0;
  fill_update(s, u, prev_revision, prev_text, prev_has_result, change.committed, change.tentative);
  if (u && s->commit_mode == 1) u->committed_ms = 0;
  return TRANSCRIBE_STATUS_OK;
}

transcribe_status finalize(transcribe_session* s, transcribe_stream_update* u) {
  if (transcribe_status st = prepare_update(u); st != TRANSCRIBE_STATUS_OK) return st;
  if (!s || s->stream_state != TRANSCRIBE_STREAM_ACTIVE) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (!s->model || !s->model->arch || !s->model->arch->stream_finalize) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;

  uint32_t prev_revision = s->revision;
  std::string prev_text = s->full_text;
  bool prev_has_result = s->has_result;
  s->update_changed_set = false;
  transcribe_status st = s->model->arch->stream_finalize(s, u);
  // Set ahead of the status test, so a finalize that fails in the family is also marked final.
  if (u) u->is_final = true;
  if (st != TRANSCRIBE_STATUS_OK) return fail(s, st);

  // The final pass leaves no tentative text. In mode 1, or when nothing was committed yet, the
  // whole transcript becomes committed at once.
  TextChange change = update_text(s, true);
  fill_update(s, u, prev_revision, prev_text, prev_has_result, change.committed, change.tentative);
  s->stream_state = TRANSCRIBE_STREAM_FINALIZED;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace
}  // namespace transcribe::stream

extern "C" {

TRANSCRIBE_API transcribe_status transcribe_stream_begin(transcribe_session* session,
                                                         const transcribe_run_params* run_params,
                                                         const transcribe_stream_params* stream_params) {
  return transcribe::contain("transcribe_stream_begin",
                             [&] { return transcribe::stream::begin(session, run_params, stream_params); });
}

TRANSCRIBE_API transcribe_status transcribe_stream_feed(transcribe_session* session, const float* pcm, int32_t n_samples,
                                                        transcribe_stream_update* update) {
  return transcribe::contain("transcribe_stream_feed",
                             [&] { return transcribe::stream::feed(session, pcm, n_samples, update); });
}

TRANSCRIBE_API transcribe_status transcribe_stream_finalize(transcribe_session* session,
                                                            transcribe_stream_update* update) {
  return transcribe::contain("transcribe_stream_finalize", [&] { return transcribe::stream::finalize(session, update); });
}

TRANSCRIBE_API void transcribe_stream_reset(transcribe_session* session) {
  if (!session) return;
  const transcribe::ArchOps* ops = session->model ? session->model->arch : nullptr;
  // The family clears its own stream state first. If the guard reports failure, the function stops
  // and leaves the results and the stream state as they were.
  if (ops && ops->stream_reset &&
      !transcribe::contain_teardown("transcribe_stream_reset", [&] { ops->stream_reset(session); }))
    return;
  // Clearing strings cannot throw; this part needs no guard.
  session->reset_results();
  session->stream_state = TRANSCRIBE_STREAM_IDLE;
  session->was_aborted = false;
}

// The getters from here on accept a null session and answer as for an idle stream without results.
TRANSCRIBE_API uint32_t transcribe_stream_get_state(const transcribe_session* s) { return s ? s->stream_state : 0; }
TRANSCRIBE_API uint32_t transcribe_stream_revision(const transcribe_session* s) { return s ? s->revision : 0; }
TRANSCRIBE_API int32_t transcribe_stream_n_committed_segments(const transcribe_session* s) {
  return s ? s->n_committed_segments : 0;
}
TRANSCRIBE_API int32_t transcribe_stream_n_committed_words(const transcribe_session* s) {
  return s ? s->n_committed_words : 0;
}
TRANSCRIBE_API int32_t transcribe_stream_n_committed_tokens(const transcribe_session* s) {
  return s ? s->n_committed_tokens : 0;
}
// Holds the status of a failed begin, feed or finalize hook until the next begin or reset clears
// it.
TRANSCRIBE_API transcribe_status transcribe_stream_last_status(const transcribe_session* s) {
  return s ? static_cast<transcribe_status>(s->last_status) : TRANSCRIBE_STATUS_OK;
}

TRANSCRIBE_API transcribe_status transcribe_stream_get_text(const transcribe_session* s, transcribe_stream_text* out) {
  if (!out) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (out->struct_size < 64) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  // A missing session or result is not an error: the caller gets three empty strings, never null
  // pointers.
  if (!s || !s->has_result) {
    out->text = out->committed = out->tentative = transcribe::stream::kEmptyText;
    out->text_len = out->committed_len = out->tentative_len = out->committed_prefix_len = 0;
    return TRANSCRIBE_STATUS_OK;
  }
  // These pointers borrow the session's own strings, so a later feed, finalize, reset or free can
  // invalidate them. Lengths count bytes, not characters.
  out->text = s->full_text.c_str();
  out->text_len = s->full_text.size();
  out->committed = s->committed_text.c_str();
  out->committed_len = s->committed_text.size();
  out->tentative = s->tentative_text.c_str();
  out->tentative_len = s->tentative_text.size();
  // A newer hypothesis may be shorter than what was already committed: with 12 bytes committed and
  // 9 bytes of full text this reports 9, so the prefix stays inside text.
  out->committed_prefix_len = std::min<uint64_t>(s->full_text.size(), s->committed_prefix_len);
  return TRANSCRIBE_STATUS_OK;
}

}  // extern "C"
