// What the single and the batched Voxtral runs share.
#pragma once

#include <vector>

#include "blocks/audio_lm/driver.hpp"
#include "voxtral/model.hpp"

namespace transcribe::voxtral {

constexpr int32_t kReserve = 448;  // tokens kept free for the answer

transcribe_status ensure_scheduler(VoxtralSession& s, const VoxtralModel& m);
audio_lm::LmSession lm_session(VoxtralSession& s);
// The decoder with a budget of max(448, n_audio) new tokens.
audio_lm::LmModel lm_model(const VoxtralModel& m, int32_t n_audio);
extern const audio_lm::LmWording kWording;

// Every 30-second chunk of a batch through one encoder graph.
struct BatchedEncoderGraph {
  ggml_tensor *input = nullptr, *output = nullptr;
  ggml_cgraph* graph = nullptr;
};
// F mel frames per chunk (F / 2 = the encoder positions), K chunks; flash only.
BatchedEncoderGraph build_batched_encoder_graph(ggml_context* ctx, const VoxtralWeights& w, const VoxtralHParams& hp,
                                                int32_t F, int32_t K, bool flash);
// The front ends in parallel, then every chunk of every utterance through one
// encoder graph: audio[i] holds chunks[i] × A rows (empty when utterance i has
// no usable features).
transcribe_status encode_batch(VoxtralSession& s, const VoxtralModel& m, const float* const* pcm,
                               const int32_t* n_samples, int32_t n, std::vector<std::vector<float>>& audio,
                               std::vector<int32_t>& chunks, int64_t& mel_us, int64_t& enc_us);

}  // namespace transcribe::voxtral
