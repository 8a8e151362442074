// Writes the tiny network as a GGUF model file and as a legacy ".bin" file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "gguf.h"
#include "tiny_model.hpp"

namespace transcribe::whisper::test {

// Vocabulary texts: "t<i>", with the named special tokens at their ids.
std::vector<std::string> make_vocab(int32_t V, const std::vector<std::pair<int32_t, std::string>>& specials);

// The GGUF metadata of the tiny spec; `edit` may change it before writing,
// `weights` may be edited by the caller beforehand.
bool write_gguf(const std::string& path, const TinySpec& s, const WeightMap& weights,
                const std::function<void(gguf_context*)>& edit = {}, bool f16_matrices = false);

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

std::string temp_path(const std::string& name);

}  // namespace transcribe::whisper::test
