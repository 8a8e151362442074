// The MOSS prompt: prefix ids, the audio placeholders with the elapsed
// seconds written in digits every few seconds, suffix ids; and the dense
// audio rows that take the placeholders' places.
#pragma once

#include <cstdint>
#include <vector>

#include "moss/hparams.hpp"

namespace transcribe::moss {

struct AudioSpan {
  std::vector<int32_t> ids;
  std::vector<int32_t> positions;  // span indices of the placeholders
  int32_t placeholder = 0;
};

void append_audio_tokens(AudioSpan& span, int32_t n);
void build_audio_span(const MossHParams& hp, int32_t T_enc, std::vector<int32_t>& ids,
                      std::vector<int32_t>& positions);
void build_prompt(const MossHParams& hp, int32_t T_enc, std::vector<int32_t>& prompt,
                  std::vector<int32_t>& audio_positions);
// dense: T_prompt rows of `width`, row p the audio row for placeholder p; keep: 0 there, 1 elsewhere.
void build_audio_injection(int32_t width, int32_t T_prompt, const std::vector<float>& audio,
                           const std::vector<int32_t>& audio_positions, std::vector<float>& dense,
                           std::vector<float>& keep);
// Audio tokens of a window of n real samples.
int32_t audio_token_count(int32_t n, const MossHParams& hp);

}  // namespace transcribe::moss
