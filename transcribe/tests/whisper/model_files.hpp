// Writes the tiny network as a GGUF model file and as a legacy ".bin" file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gguf.h"
#include "support/whisper_files.hpp"
#include "tiny_model.hpp"

namespace transcribe::whisper::test {

struct LegacyTensor {
    std::string name;
    int32_t type = 0;
    std::vector<int64_t> ne;
    std::vector<uint8_t> payload;
};

struct LegacyFile {
    std::vector<int32_t> header;  // the eleven integers
    int32_t filter_n_mel = 0;
    int32_t filter_n_fft = 201;
    std::vector<float> filters;
    std::vector<std::string> tokens;
    std::vector<LegacyTensor> tensors;
};

// The legacy layout of the tiny weights (English-only vocabulary of V tokens).
LegacyFile make_legacy(const TinySpec& s, const WeightMap& weights);
// Writes the file; returns the payload offset of each tensor.
std::vector<uint64_t> write_legacy(const std::string& path, const LegacyFile& f);

}  // namespace transcribe::whisper::test
