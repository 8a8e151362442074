// The serial batch path both Moonshine families take on CPU-type backends.
#pragma once

#include <cstdint>

#include "blocks/batch.hpp"
#include "core/session.hpp"
#include "transcribe.h"

namespace transcribe::moonshine {

// Sets was_aborted when the abort callback asks to stop.
bool abort_requested(transcribe_session& s);

// run(s, pcm[i], n_samples[i], params) for each utterance, one result each (a
// missing or empty input is INVALID_ARGUMENT; a cut transcript keeps its
// text); was_truncated tells whether any was cut. Only the abort callback stops it.
transcribe_status run_serial(transcribe_session& s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                             const transcribe_run_params* params, SingleRun run);

}  // namespace transcribe::moonshine
