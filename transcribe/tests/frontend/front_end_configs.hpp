// The Whisper and Parakeet log-mel settings, as their model files give them.
#pragma once

#include "frontend/mel.hpp"

namespace transcribe::test {

inline MelFrontendConfig whisper_mel_config() {
    MelFrontendConfig c;
    c.num_mels = 80;
    c.n_fft = 400;
    c.win_length = 400;
    c.hop_length = 160;
    c.pre_emphasis = 0.0f;
    c.window = "hann_periodic";
    c.normalize = "per_utterance";
    return c;
}

inline MelFrontendConfig parakeet_mel_config() {
    MelFrontendConfig c;
    c.num_mels = 80;
    c.n_fft = 512;
    c.win_length = 400;
    c.window = "hann";
    c.pad_mode = "constant";
    return c;
}

}  // namespace transcribe::test
