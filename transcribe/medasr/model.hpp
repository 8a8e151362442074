// MedASR: a log-mel front end with the file's window and filter bank, a
// dense / two-convolution / dense subsampling stage, rotary conformer blocks
// with folded batch norm, and a CTC projection decoded greedily on the host.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "blocks/conformer.hpp"
#include "blocks/encdec.hpp"
#include "blocks/graph_family.hpp"
#include "core/backend.hpp"
#include "core/model.hpp"
#include "core/session.hpp"
#include "frontend/mel.hpp"
#include "frontend/mel_keys.hpp"
#include "tokenizer/tokenizer.hpp"

namespace transcribe::medasr {

// The front end in MelKeys, with its log floor and band edges.
struct HParams : MelKeys {
  int32_t n_layers = 0, hidden = 0, n_heads = 0, n_kv_heads = 0, head_dim = 0, intermediate = 0;
  std::string hidden_act;
  int32_t conv_kernel = 0;
  float conv_residual_w0 = 0, conv_residual_w1 = 0, ff_residual_w0 = 0, ff_residual_w1 = 0, layer_norm_eps = 0;
  int32_t max_pos_emb = 0;
  float batch_norm_momentum = 0, rope_theta = 0;
  std::string rope_type;
  int32_t num_mel_bins = 0, sub_kernel = 0, sub_stride = 0, sub_channels = 0, sub_n_layers = 0;
  int32_t vocab_size = 0, blank_id = 0;
};

struct BlockWeights {
  ggml_tensor *norm_ff1 = nullptr, *ff1_up = nullptr, *ff1_down = nullptr;
  ggml_tensor *norm_attn = nullptr, *attn_q = nullptr, *attn_k = nullptr, *attn_v = nullptr, *attn_o = nullptr;
  ggml_tensor *norm_conv = nullptr, *conv_pointwise1 = nullptr, *conv_depthwise = nullptr, *conv_pointwise2 = nullptr;
  ggml_tensor *norm_ff2 = nullptr, *ff2_up = nullptr, *ff2_down = nullptr, *norm_post = nullptr;
};

// A layer's batch-norm tensors as stored, read once at load to fold them.
struct RawBatchNorm {
  ggml_tensor *weight = nullptr, *bias = nullptr, *mean = nullptr, *var = nullptr;
};

struct Weights {
  ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
  ggml_tensor *dense_0_w = nullptr, *dense_0_b = nullptr, *conv_0_w = nullptr, *conv_0_b = nullptr,
              *conv_1_w = nullptr, *conv_1_b = nullptr, *dense_1_w = nullptr, *dense_1_b = nullptr;
  std::vector<BlockWeights> blocks;
  ggml_tensor *out_norm_w = nullptr, *ctc_proj_w = nullptr, *ctc_proj_b = nullptr;
  std::vector<std::vector<float>> bn_scale, bn_shift;  // hidden floats per layer
};

class MedAsrModel : public GraphModel {
 public:
  const Tokenizer* tokenizer() const override { return &tokenizer_; }

  Tokenizer tokenizer_;
  HParams hparams;
  Weights weights;
  std::unique_ptr<MelFrontend> frontend;
};

struct MedAsrSession : GraphSession {
  ggml_tensor* last_output = nullptr;
  std::vector<float> features, enc_dump, logits;
};

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;     // [num_mels, T, 1, B']
  ggml_tensor* positions = nullptr;  // I32 [T']
  std::vector<ggml_tensor*> bn_scale, bn_shift;
  ggml_tensor* attn_pad_mask = nullptr;  // [T', 1, 1, B]
  ggml_tensor* conv_pad_mask = nullptr;  // [T', 1, B]
  ggml_tensor* logits = nullptr;         // [vocab, T', B']
  ggml_cgraph* graph = nullptr;
  ggml_tensor* out_norm = nullptr;  // [hidden, T', B']
  ggml_tensor* logits_t = nullptr;  // [T', vocab, B']
};

transcribe_status read_hparams(const gguf_context* ctx, HParams& hp);
int64_t ms_per_encoder_frame(const HParams& hp);
int64_t max_audio_ms(const HParams& hp);
transcribe_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w, std::vector<RawBatchNorm>& raw_bn);
transcribe_status fuse_batch_norm(const HParams& hp, std::vector<RawBatchNorm>& raw_bn, Weights& w);
transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

// Encoder frames after the two stride convolutions; 0 when none is left.
int32_t encoder_frames(const HParams& hp, int32_t T);
// The fewest mel frames that leave one encoder frame.
int64_t min_mel_frames(const HParams& hp);
EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t T,
                                 const char* backend_name, int32_t B, bool use_masks);

// Ids that separate repeats but never reach the text: the tokenizer's control tokens (end,
// unknown, sentinels), or ids 1 to 3 in a file that marks no token types. A lone word mark
// is text: it is the space between two words.
std::function<bool(int32_t)> withheld_ids(const Tokenizer& tok);

// Greedy CTC over raw logits: a withheld id separates repeats but is never emitted.
void ctc_greedy(const float* logits, int32_t V, int32_t T, int32_t blank_id,
                const std::function<bool(int32_t)>& withheld, std::vector<int32_t>& ids, std::vector<int32_t>& frames);

transcribe_status run(transcribe_session* s, const float* pcm, int32_t n_samples, const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params);

}  // namespace transcribe::medasr
