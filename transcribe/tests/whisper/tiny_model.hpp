// A tiny Whisper network for tests: its weights (generated from a seed), a
// plain double-precision forward pass, and writers for GGUF and legacy files.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "whisper/types.hpp"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "support/cpu_graphs.hpp"
#include "support/whisper_files.hpp"

namespace transcribe::whisper::test {

WhisperHParams make_hparams(const TinySpec& s);

// Weights placed in a CPU buffer and bound like a loaded model.
struct BoundWeights {
    ggml_context_ptr ctx;
    ggml_backend_buffer_ptr buffer;
    WhisperWeights w;
};
bool bind_on_cpu(const WeightMap& map, const WhisperHParams& hp, ggml_backend_t cpu, BoundWeights& out);

using transcribe::test::cpu_backend;

// Reference forward passes. mel is frame-major [n_frames][M]; results are
// [T_enc][D] for the encoder and [seq][V] log-probabilities for the decoder.
std::vector<double> ref_encoder(const WeightMap& w, const TinySpec& s, const std::vector<float>& mel, int32_t n_frames);
std::vector<double> ref_decoder(const WeightMap& w, const TinySpec& s, const std::vector<double>& enc, int32_t T_enc,
                                const std::vector<int32_t>& tokens, bool log_softmax);

std::vector<float> test_mel(const TinySpec& s, int32_t n_frames, uint32_t seed = 3);

}  // namespace transcribe::whisper::test
