// Validation and dispatch of single and batch runs.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "core/contain.hpp"
#include "core/log.hpp"
#include "core/model.hpp"
#include "core/samples.hpp"
#include "core/session.hpp"

namespace transcribe {
namespace {

// Granularity as an ordered level: none < segment < word < token; -1 for
// another value. A request asks for one; a model's capability is the finest it
// produces (a model without timestamps admits only "none").
int timestamp_level(uint32_t timestamps) {
  // The raw values have a gap, so they are mapped rather than compared: 2 becomes level 1, 4
  // becomes level 3, and 1 has no level.
  switch (timestamps) {
    case 0: return 0;
    case 2: return 1;
    case 3: return 2;
    case 4: return 3;
    default: return -1;
  }
}

// The match is exact and case-sensitive, so "EN" does not match "en". Null entries in the list are
// skipped.
bool listed(const char* code, const char* const* list, int32_t n) {
  for (int32_t i = 0; i < n; ++i)
    if (list[i] && std::strcmp(list[i], code) == 0) return true;
  return false;
}

transcribe_status check_ext(const transcribe_model* model, const transcribe_run_params& p) {
  // With no model or architecture there is nobody to ask, so the extension passes here and the run
  // is stopped later by runnable.
  if (!p.ext || !model || !model->arch) return TRANSCRIBE_STATUS_OK;
  // The size is checked before kind is read, and kind before the family sees the extension.
  if (p.ext->struct_size < 16) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  if (!model->arch->accepts_ext_kind) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (!model->arch->accepts_ext_kind(model, 0, p.ext->kind)) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  return TRANSCRIBE_STATUS_OK;
}

// What every run is checked for before it clears the last results: the
// parameters' size, no open stream, the extension, and for a loaded model its
// languages, timestamps, controls, task and its family's own checks. p gets the
// caller's parameters.
transcribe_status check_run(transcribe_session* s, const transcribe_run_params* params, transcribe_run_params& p) {
  // Has to come before copy_run_params, which trusts struct_size for the number of bytes to read.
  // Null parameters are fine and mean the defaults.
  if (params && params->struct_size < 68) return TRANSCRIBE_STATUS_BAD_STRUCT_SIZE;
  // clear_for_run would reset the stream state to idle, so a run must be refused while a stream is
  // active.
  if (s->stream_state == TRANSCRIBE_STREAM_ACTIVE) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  p = copy_run_params(params);
  transcribe_model* m = s->model;
  if (transcribe_status st = check_ext(m, p); st != TRANSCRIBE_STATUS_OK) return st;
  // validate_run_params and the steps after it use the model without a null check. A session
  // without one passes here and gets NOT_IMPLEMENTED from the callers.
  if (!m) return TRANSCRIBE_STATUS_OK;
  if (transcribe_status st = validate_run_params(s, p); st != TRANSCRIBE_STATUS_OK) return st;
  // Placed after validation so that refused parameters log no warning; it never fails the run.
  warn_unsupported_controls(m, &p);
  if (p.task == TRANSCRIBE_TASK_TRANSLATE && !m->capabilities.translate) return TRANSCRIBE_STATUS_UNSUPPORTED_TASK;
  if (m->arch && m->arch->validate_run_ext) return m->arch->validate_run_ext(s, &p);
  return TRANSCRIBE_STATUS_OK;
}

// run is required even of a family that has run_batch, because run_batch_checked asks this before
// it chooses between them.
bool runnable(const transcribe_model* m) { return m && m->arch && m->arch->run; }

// Callers must have finished check_run first, since this discards the previous result. It must
// leave batch_results alone: the batch loop reaches it through run_single while that list is still
// being filled.
void clear_for_run(transcribe_session* s) {
  s->reset_results();
  s->was_aborted = false;
  s->was_truncated = false;
  s->stream_state = TRANSCRIBE_STREAM_IDLE;
  s->mel_us = s->encode_us = s->decode_us = 0;
}

// A session without a callback never asks to abort.
bool abort_requested(transcribe_session* s) { return s->abort_callback && s->abort_callback(s->abort_user_data); }

// Fills the list up to n so that every input has a status: with n 5 and two results present, three
// aborted ones are added. A full list is left as it is.
void pad_aborted(transcribe_session* s, int32_t n) {
  UtteranceResult aborted;
  aborted.status = TRANSCRIBE_STATUS_ABORTED;
  while (s->batch_results.size() < static_cast<size_t>(n)) s->batch_results.push_back(aborted);
}

// The single-run accessors show utterance 0 of a batch.
void show_first(transcribe_session* s) {
  // If a family's run_batch left no results, the session keeps the state that run left behind.
  if (s->batch_results.empty()) return;
  const UtteranceResult& r = s->batch_results.front();
  // Copied, not moved, because the batch accessors still read the same utterance from
  // batch_results. The counters for mel, encode and decode time are not part of the copy.
  s->tokens = r.tokens;
  s->words = r.words;
  s->segments = r.segments;
  s->speaker_segments = r.speaker_segments;
  s->full_text = r.full_text;
  s->raw_text = r.raw_text;
  s->language = r.language;
  s->timestamp_kind = r.timestamp_kind;
  s->has_result = r.has_result;
}

// Every refusal comes before clear_for_run, so a batch that is refused leaves the earlier results
// readable.
transcribe_status run_batch_checked(transcribe_session* s, const float* const* pcm, const int32_t* n_samples,
                                    int32_t n, const transcribe_run_params* params) {
  if (n < 1 || !n_samples || !pcm || !s) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  // Missing or empty utterances fail alone; one that is not audio fails the batch.
  for (int32_t i = 0; i < n; ++i)
    if (pcm[i] && n_samples[i] >= 1) {
      if (transcribe_status st = refuse_non_finite("transcribe_run_batch", pcm[i], n_samples[i], i);
          st != TRANSCRIBE_STATUS_OK)
        return st;
    }
  transcribe_run_params p;
  if (transcribe_status st = check_run(s, params, p); st != TRANSCRIBE_STATUS_OK) return st;
  transcribe_model* m = s->model;
  if (!runnable(m)) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;

  clear_for_run(s);
  // Needs its own line because clear_for_run does not touch this list.
  s->batch_results.clear();

  transcribe_status status = TRANSCRIBE_STATUS_OK;
  if (m->arch->run_batch) {
    // The family fills batch_results itself; only an aborted batch is topped up here.
    status = m->arch->run_batch(s, pcm, n_samples, n, &p);
    if (status == TRANSCRIBE_STATUS_ABORTED) pad_aborted(s, n);
  } else {
    s->batch_results.reserve(static_cast<size_t>(n));
    for (int32_t i = 0; i < n; ++i) {
      // Asked before each utterance, so an abort seen at index 2 keeps the results of 0 and 1 and
      // marks the rest aborted.
      if (abort_requested(s)) {
        s->was_aborted = true;
        pad_aborted(s, n);
        status = TRANSCRIBE_STATUS_ABORTED;
        break;
      }
      transcribe_status st = run_single(s, pcm[i], n_samples[i], &p);
      // A truncated utterance still carries the text decoded up to the cap.
      if (st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) {
        // The result must be taken out of the session now, because the next run_single clears it.
        s->batch_results.push_back(UtteranceResult::from_session(*s, st));
        continue;
      }
      // A failed utterance still takes its place in the list, so result i always belongs to input
      // i. Unless it was an abort, the loop goes on and the batch status stays OK.
      UtteranceResult failed;
      failed.status = st;
      s->batch_results.push_back(std::move(failed));
      if (st == TRANSCRIBE_STATUS_ABORTED) {
        pad_aborted(s, n);
        status = TRANSCRIBE_STATUS_ABORTED;
        break;
      }
    }
  }
  show_first(s);
  return status;
}

}  // namespace

transcribe_run_params copy_run_params(const transcribe_run_params* params) {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  // Fields beyond a shorter caller struct keep the defaults set by the init call, and a longer
  // struct is cut at sizeof p. struct_size itself is overwritten with the caller's.
  if (params) std::memcpy(&p, params, std::min<uint64_t>(params->struct_size, sizeof p));
  return p;
}

// Needs a session with a model; check_run returns before this call when there is none.
transcribe_status validate_run_params(transcribe_session* s, const transcribe_run_params& p) {
  if (p.task > 1) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (static_cast<int32_t>(p.timestamps) < 0 || p.timestamps > 4) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  if (p.pnc > 2 || p.itn > 2 || p.diarize > 2) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  const transcribe_model* m = s->model;
  const transcribe_capabilities& caps = m->capabilities;
  // A model whose capability is 3 (level 2) admits a request for 2 (level 1) but refuses 4 (level
  // 3). The default request is not compared.
  if (p.timestamps != TRANSCRIBE_TIMESTAMPS_DEFAULT &&
      timestamp_level(p.timestamps) > timestamp_level(caps.timestamps))
    return TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY;
  // A model that lists no languages is not checked against a list, so every code passes here.
  if (p.language && caps.n_languages > 0 && caps.languages && !listed(p.language, caps.languages, caps.n_languages))
    return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
  // A target language given for another task is ignored rather than refused.
  if (p.task == TRANSCRIBE_TASK_TRANSLATE && p.target_language) {
    if (caps.n_target_languages > 0 && caps.target_languages &&
        !listed(p.target_language, caps.target_languages, caps.n_target_languages))
      return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
    // Both codes can be listed and the pair still refused. Without a source language there is no
    // pair to ask about.
    if (p.language && !m->accepts_translation_pair(p.language, p.target_language))
      return TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE;
  }
  return TRANSCRIBE_STATUS_OK;
}

void warn_unsupported_controls(const transcribe_model* model, const transcribe_run_params* params) {
  if (!model || !params) return;
  const char* arch = model->arch && model->arch->name ? model->arch->name : "(unknown)";
  const char* variant = model->variant.empty() ? "(unknown)" : model->variant.c_str();
  struct Control {
    uint32_t value;
    uint32_t feature;
    const char* name;
    const char* what;
    const char* flag;
  } controls[] = {
      {params->pnc, TRANSCRIBE_FEATURE_PNC, "pnc", "pnc", "TRANSCRIBE_FEATURE_PNC"},
      {params->itn, TRANSCRIBE_FEATURE_ITN, "itn", "itn", "TRANSCRIBE_FEATURE_ITN"},
      {params->diarize, TRANSCRIBE_FEATURE_DIARIZATION, "diarize", "diarization", "TRANSCRIBE_FEATURE_DIARIZATION"},
  };
  for (const Control& c : controls) {
    // 0 means the caller asked for nothing. An explicit OFF (1) is warned about just like ON (2),
    // since the model offers no control in either direction.
    if (c.value == 0 || transcribe_model_supports(model, c.feature)) continue;
    char buf[512];
    std::snprintf(buf, sizeof buf,
                  "transcribe_run: caller requested %s=%s but model '%s' (variant '%s') does not support %s control; "
                  "output will use the model's default behavior. Use transcribe_model_supports(model, %s) to "
                  "pre-check.",
                  c.name, c.value == 2 ? "ON" : "OFF", arch, variant, c.what, c.flag);
    // Passed as an argument and not as the format, so a percent sign in a model's variant name is
    // printed as it stands.
    log_printf(TRANSCRIBE_LOG_LEVEL_WARN, "%s", buf);
  }
}

transcribe_status run_single(transcribe_session* s, const float* pcm, int32_t n_samples,
                             const transcribe_run_params* params) {
  // A null or empty utterance in a batch ends here, before the session is cleared, and its status
  // becomes that utterance's result.
  if (n_samples < 1 || !pcm || !s) return TRANSCRIBE_STATUS_INVALID_ARGUMENT;
  transcribe_run_params p;
  if (transcribe_status st = check_run(s, params, p); st != TRANSCRIBE_STATUS_OK) return st;
  clear_for_run(s);
  // Comes after the clearing, so this refusal does drop the previous result, unlike the same one
  // in run_batch_checked.
  if (!runnable(s->model)) return TRANSCRIBE_STATUS_NOT_IMPLEMENTED;
  return s->model->arch->run(s, pcm, n_samples, &p);
}

}  // namespace transcribe

extern "C" {

TRANSCRIBE_API transcribe_status transcribe_run(transcribe_session* session, const float* pcm, int32_t n_samples,
                                                const transcribe_run_params* params) {
  return transcribe::contain("transcribe_run", [&] {
    // The same conditions as in run_single, tested ahead because the sample check reads pcm. Bad
    // arguments skip this block, leave batch_results as they were and get their error from
    // run_single.
    if (n_samples >= 1 && pcm && session) {
      if (transcribe_status st = transcribe::refuse_non_finite("transcribe_run", pcm, n_samples);
          st != TRANSCRIBE_STATUS_OK)
        return st;
      // Without this the batch accessors would go on showing the earlier batch instead of this
      // run. It cannot move into run_single, which the batch loop calls while filling the list.
      session->batch_results.clear();
    }
    return transcribe::run_single(session, pcm, n_samples, params);
  });
}

TRANSCRIBE_API transcribe_status transcribe_run_batch(transcribe_session* session, const float* const* pcm,
                                                      const int32_t* n_samples, int32_t n,
                                                      const transcribe_run_params* params) {
  return transcribe::contain("transcribe_run_batch",
                             [&] { return transcribe::run_batch_checked(session, pcm, n_samples, n, params); });
}

}  // extern "C"
