// The "qwen3_asr" architecture record.
#pragma once

#include "core/model.hpp"

namespace transcribe::qwen3_asr {

const ArchOps& arch_ops();

transcribe_status run(transcribe_session* s, const float* pcm, int32_t n_samples, const transcribe_run_params* params);
// pcm and n_samples are parallel arrays of n entries; in the batched graphs a null pcm[i] only
// drops that one clip.
transcribe_status run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params);

}  // namespace transcribe::qwen3_asr
