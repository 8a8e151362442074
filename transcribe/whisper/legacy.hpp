// Legacy single-file Whisper models ("lmgg" magic): the parsed file and the
// pieces of its loader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"
#include "transcribe.h"

namespace transcribe::legacy_bin {

struct BinTensor {
    std::string name;
    uint32_t type = 0;
    int32_t n_dims = 0;
    int64_t ne[4] = {1, 1, 1, 1};
    uint64_t offset = 0;  // file position of the first payload byte
    uint64_t nbytes = 0;
};

struct WhisperBinFile {
    std::string path;
    int32_t n_vocab = 0;
    int32_t n_audio_ctx = 0;
    int32_t n_audio_state = 0;
    int32_t n_audio_head = 0;
    int32_t n_audio_layer = 0;
    int32_t n_text_ctx = 0;
    int32_t n_text_state = 0;
    int32_t n_text_head = 0;
    int32_t n_text_layer = 0;
    int32_t n_mels = 0;
    int32_t file_type = 0;
    bool multilingual = false;
    int32_t n_langs = 0;
    int32_t filter_n_mel = 0;
    int32_t filter_n_fft = 0;
    std::vector<float> filters;  // n_mel x 201, mel-major
    std::vector<std::string> tokens;
    std::vector<BinTensor> tensors;
};

struct StreamSlot {
    ggml_tensor* tensor = nullptr;
    uint64_t offset = 0;
    uint64_t nbytes = 0;
};

inline constexpr uint32_t kMagic = 0x67676d6cu;

// Payload size of a stored tensor; 0 when its type or shape cannot be stored.
uint64_t tensor_nbytes(uint32_t type, const int64_t ne[4]);

bool is_known_geometry(int32_t n_vocab, int32_t n_audio_ctx, int32_t n_audio_state, int32_t n_audio_head,
                       int32_t n_audio_layer, int32_t n_text_ctx, int32_t n_text_state, int32_t n_text_head,
                       int32_t n_text_layer, int32_t n_mels, int32_t file_type);

// 0, 1 (null path), 3 (no such file), 4 (I/O or format), 5 (geometry refused).
transcribe_status read_whisper_bin(const char* path, WhisperBinFile& out);

// Copies each slot's payload into its tensor; 0 or 4.
transcribe_status load_tensor_data(const WhisperBinFile& file, const std::vector<StreamSlot>& slots, const char* who);

}  // namespace transcribe::legacy_bin

namespace transcribe::whisper {

std::vector<int32_t> legacy_suppress_tokens(bool multilingual, int32_t n_vocab);
std::vector<float> hann_periodic_window(int32_t n);

}  // namespace transcribe::whisper
