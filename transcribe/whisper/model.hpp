// The Whisper encoder-decoder: hyper-parameters, weights, the model object,
// the session-owned encoder output and key/value caches, and the loader.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/backend.hpp"
#include "core/ggml_owner.hpp"
#include "core/model.hpp"
#include "frontend/mel.hpp"
#include "ggml-backend.h"
#include "ggml.h"
#include "tokenizer/tokenizer.hpp"
#include "transcribe.h"
#include "whisper/types.hpp"

namespace transcribe::whisper {

class WhisperModel : public transcribe_model {
public:
    WhisperModel();
    ~WhisperModel() override;
    const Tokenizer* tokenizer() const override { return &tokenizer_; }

    Tokenizer tokenizer_;
    WhisperHParams hparams;
    WhisperWeights weights;
    ContextPtr weights_ctx;
    backend::BackendSelection selection;
    BufferPtr weights_buffer;
    // The decoder step's weights in the layout of their own, where the file is mapped.
    ContextPtr step_ctx;
    BufferPtr step_buffer;
    std::vector<std::string> languages;
    std::vector<int32_t> language_token_ids;
    std::optional<MelFrontend> frontend;
};

// The "whisper" architecture operations.
transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out);
bool accepts_ext_kind(const transcribe_model* model, int32_t where, uint32_t kind);
transcribe_status validate_run_ext(transcribe_session* session, const transcribe_run_params* params);

// Loader steps shared with the legacy file path.
transcribe_status read_hparams(const gguf_context* ctx, WhisperHParams& hp);
transcribe_status build_frontend(const WhisperHParams& hp, std::vector<float> filterbank, std::vector<float> window,
                                 std::optional<MelFrontend>& frontend);
void set_capability_defaults(transcribe_model& model);

// Family getters: absent keeps (or defaults) the value, a wrong type is 4.
transcribe_status optional_u32(const gguf_context* ctx, const char* key, int32_t& out);
transcribe_status optional_i32_array(const gguf_context* ctx, const char* key, std::vector<int32_t>& out);

}  // namespace transcribe::whisper
