// SenseVoice: Kaldi-style filter banks with low-frame-rate stacking and CMVN,
// four learned prefix queries before the acoustic frames, a SANM encoder and
// a CTC head decoded greedily on the host.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "blocks/encdec.hpp"
#include "blocks/graph_family.hpp"
#include "blocks/sanm.hpp"
#include "core/backend.hpp"
#include "core/model.hpp"
#include "core/session.hpp"
#include "frontend/fbank.hpp"
#include "frontend/mel_keys.hpp"
#include "tokenizer/tokenizer.hpp"

namespace transcribe::sensevoice {

// The fbank front end's keys in MelKeys.
struct HParams : MelKeys {
  int32_t n_blocks = 0, tp_blocks = 0, d_model = 0, d_input = 0, n_heads = 0, d_ff = 0, kernel_size = 0,
          sanm_shift = 0;
  std::string attention_type;
  bool normalize_before = true;
  int32_t vocab_size = 0;
  int32_t lang_auto = 0, lang_zh = 0, lang_en = 0, lang_yue = 0, lang_ja = 0, lang_ko = 0, lang_nospeech = 0,
          withitn = 0, woitn = 0;
};

// Rows of the prefix table "enc.embed.weight".
constexpr int64_t kPrefixRows = 16;

struct Weights {
  ggml_tensor *cmvn_shift = nullptr, *cmvn_scale = nullptr, *embed = nullptr;
  sanm::EncoderWeights enc;
  ggml_tensor *ctc_head_w = nullptr, *ctc_head_b = nullptr;
};

class SenseVoiceModel : public GraphModel {
 public:
  const Tokenizer* tokenizer() const override { return &tokenizer_; }

  Tokenizer tokenizer_;
  HParams hparams;
  Weights weights;
  std::unique_ptr<Fbank> fbank;
};

struct SenseVoiceSession : GraphSession {
  std::vector<float> features, positions, log_probs;
  std::vector<int32_t> ids;
};

struct EncoderGraph {
  ggml_tensor* features = nullptr;       // [d_input, T, B]
  ggml_tensor* lid_idx = nullptr;        // I32 [1]
  ggml_tensor* event_emo_idx = nullptr;  // I32 [2]
  ggml_tensor* textnorm_idx = nullptr;   // I32 [1]
  ggml_tensor* pe = nullptr;             // [d_input, T + 4]
  ggml_tensor* attn_mask = nullptr;      // [T + 4, 1, 1, B], masked batches only
  ggml_tensor* conv_mask = nullptr;      // [1, T + 4, B], masked batches only
  ggml_tensor* log_probs = nullptr;      // [vocab, T + 4, B]
  ggml_cgraph* graph = nullptr;
};

transcribe_status read_hparams(const gguf_context* ctx, HParams& hp);
transcribe_status build_sensevoice_weights(ggml_context* ctx, const HParams& hp, Weights& w);
transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

int32_t prefix_language_id(const HParams& hp, const char* language);
int32_t prefix_textnorm_id(const HParams& hp, const transcribe_run_params* params);
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t T, int32_t B,
                                 bool use_masks);

// Greedy CTC over F frames of V log-probabilities into the session's result.
void decode_ctc(SenseVoiceSession& s, const SenseVoiceModel& m, const transcribe_run_params* params,
                const float* log_probs, int32_t F, int32_t V, const char* language, int32_t n_samples);

transcribe_status run(transcribe_session* s, const float* pcm, int32_t n_samples, const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params);

}  // namespace transcribe::sensevoice
