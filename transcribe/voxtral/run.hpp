// What the single and the batched Voxtral runs share.
#pragma once

#include "qwen3_asr/lm_run.hpp"
#include "voxtral/model.hpp"

namespace transcribe::voxtral {

constexpr int32_t kReserve = 448;  // tokens kept free for the answer

transcribe_status ensure_scheduler(VoxtralSession& s, const VoxtralModel& m);
qwen3_asr::LmSession lm_session(VoxtralSession& s);
// The decoder with a budget of max(448, n_audio) new tokens.
qwen3_asr::LmModel lm_model(const VoxtralModel& m, int32_t n_audio);
extern const qwen3_asr::LmWording kWording;

}  // namespace transcribe::voxtral
