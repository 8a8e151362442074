// What the single and the batched MOSS runs share.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "moss/model.hpp"

namespace transcribe::moss {

constexpr int32_t kReserve = 256;  // tokens kept free for the answer

// 256 new tokens, or 2 × T_enc + 128 for more than 64 audio tokens.
int32_t generation_budget(int32_t T_enc);
// The session's context when set and below the model's, else the model's.
int32_t session_context(int32_t n_ctx, int32_t model_ctx);
// The prompt through the decoder in chunks of `chunk`; the last row's logits.
transcribe_status prefill_chunked(MossSession& s, const MossModel& m, const std::vector<int32_t>& ids,
                                  const std::vector<float>& dense, const std::vector<float>& keep, int32_t chunk,
                                  std::vector<float>& logits);

// The scheduler's threads for graphs computed now.
void set_threads(MossSession& s, const MossModel& m);
// One graph computed now; `us` gets its time, a failure logs `fail_line` (NULL: nothing).
transcribe_status compute(MossSession& s, const MossModel& m, ggml_cgraph* graph, const char* fail_line, int64_t& us);

// Accumulated wall time and node count per tensor operation.
struct OpProfile {
  std::array<int64_t, 101> us{};
  std::array<int64_t, 101> count{};
  int64_t start = 0;
};

// What TRANSCRIBE_PERF_DEBUG collects over one run.
struct RunProfile {
  OpProfile encode, decode;
  std::vector<int64_t> step_us;
  int64_t prefill_us = 0, input_us = 0, argmax_us = 0;
};

// The scheduler's evaluation callback while profiling: every node observed.
bool profile_eval_callback(ggml_tensor* t, bool ask, void* user);
void print_op_profile(const char* label, const OpProfile& p);
void print_run_profile(const MossSession& s, const RunProfile& r, int32_t T_prompt, int32_t T_enc);

}  // namespace transcribe::moss
