#include "blocks/encdec_batch.hpp"

namespace transcribe::moonshine {
namespace {

UtteranceResult failed(uint32_t status) {
  UtteranceResult r;
  r.status = status;
  return r;
}

}  // namespace

bool abort_requested(transcribe_session& s) {
  if (s.abort_callback == nullptr || !s.abort_callback(s.abort_user_data)) return false;
  s.was_aborted = true;
  return true;
}

transcribe_status run_serial(transcribe_session& s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                             const transcribe_run_params* params, SingleRun run) {
  bool any_truncated = false;
  for (int32_t i = 0; i < n; ++i) {
    if (abort_requested(s)) return TRANSCRIBE_STATUS_ABORTED;
    if (pcm[i] == nullptr || n_samples[i] < 1) {
      s.batch_results.push_back(failed(TRANSCRIBE_STATUS_INVALID_ARGUMENT));
      continue;
    }
    s.was_truncated = false;
    const transcribe_status st = run(&s, pcm[i], n_samples[i], params);
    any_truncated = any_truncated || s.was_truncated;
    // A truncated utterance keeps the text decoded up to the cap, as the engine's own loop does.
    if (st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED)
      s.batch_results.push_back(UtteranceResult::from_session(s, st));
    else
      s.batch_results.push_back(failed(st));
  }
  s.was_truncated = any_truncated;
  return TRANSCRIBE_STATUS_OK;
}

}  // namespace transcribe::moonshine
