// The Moonshine encoder-decoder: hyper-parameters, weights, the model and
// session objects, the key/value cache and the loader.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "blocks/encdec.hpp"
#include "blocks/decoder_kv_cache.hpp"
#include "blocks/encdec_batch.hpp"
#include "blocks/encdec_decoder.hpp"
#include "blocks/encdec_model.hpp"
#include "blocks/encdec_records.hpp"
#include "core/backend.hpp"
#include "core/model.hpp"
#include "core/session.hpp"
#include "core/thread_pool.hpp"
#include "ggml-backend.h"
#include "ggml.h"
#include "tokenizer/tokenizer.hpp"
#include "transcribe.h"

namespace transcribe::moonshine {

// The stem's three convolutions and their GroupNorm.
struct HParams : encdec::EncDecHParams {
  std::vector<int32_t> conv_channels;
  std::vector<int32_t> conv_kernel_sizes;
  std::vector<int32_t> conv_strides;
  int32_t groupnorm_num_groups = 1;
  float groupnorm_eps = 1e-5f;
};

struct Weights {
  ggml_tensor *conv0_w = nullptr, *conv1_w = nullptr, *conv1_b = nullptr, *conv2_w = nullptr, *conv2_b = nullptr;
  ggml_tensor *conv_norm_w = nullptr, *conv_norm_b = nullptr, *enc_final_norm = nullptr;
  std::vector<encdec::EncoderLayer> enc_layers;
  ggml_tensor *token_embd = nullptr, *dec_final_norm = nullptr;
  std::vector<encdec::DecoderLayer> dec_layers;
};

struct KvCache : encdec::DecoderKvCache {
  KvCache() { who = "moonshine"; }
};

class MoonshineModel : public encdec::EncDecModel {
 public:
  const Tokenizer* tokenizer() const override { return &tokenizer_; }

  Tokenizer tokenizer_;
  HParams hparams;
  Weights weights;
};

struct MoonshineSession : encdec::EncDecSession {
  std::vector<float> enc_out;  // T_enc · D of the last single run
  int32_t T_enc = 0;
  KvCache cache;
  // Test seam: the graph rebuilt per token that dumps take.
  bool force_per_token = false;
};

transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);
transcribe_status read_hparams(const gguf_context* ctx, HParams& hp);
transcribe_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w);

transcribe_status run(transcribe_session* s, const float* pcm, int32_t n_samples, const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params);

// Encodes one utterance into s.enc_out (T · D floats). `batch` takes the batch run's
// wording for failures and writes no dumps.
transcribe_status encode(MoonshineSession& s, const MoonshineModel& m, const float* pcm, int32_t n_samples, bool batch,
                         const char* who, int32_t& T_enc);

// Writes one finished token list as a session's or a batch entry's text; no tokens, no text.
template <class Result>
void write_text_result(Result& r, const Tokenizer& tok, const std::vector<int32_t>& tokens) {
  if (!tokens.empty()) encdec::set_text(r, tok.decode(tokens.data(), static_cast<int32_t>(tokens.size())));
}

}  // namespace transcribe::moonshine
