// GigaAM: its own log-mel front end, a conformer encoder with 1-D or 2-D
// convolution subsampling and rotary self-attention, and a transducer or CTC
// head decoded on the host.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "blocks/conformer.hpp"
#include "blocks/encdec.hpp"
#include "blocks/graph_family.hpp"
#include "core/backend.hpp"
#include "core/model.hpp"
#include "core/session.hpp"
#include "frontend/mel_keys.hpp"
#include "tokenizer/tokenizer.hpp"

namespace transcribe::gigaam {

enum HeadKind : int32_t { kRnnt = 0, kCtc = 1 };
// The subsampling stem: two strided 1-D convolutions over the mel bands as channels, or
// two strided 3x3 convolutions over (time, band) flattened into a linear layer.
enum Subsampling : int32_t { kConv1d = 0, kConv2d = 1 };

// The front end in MelKeys (center is read with false as its default, and the log clamps).
struct HParams : MelKeys {
  int32_t head_kind = kRnnt;
  int32_t subsampling = kConv1d;
  bool conv_batch_norm = false;  // folded batch norm in the convolution modules, else layer norm
  int32_t max_symbols = 10;      // transducer emissions per encoder frame
  int32_t n_layers = 0, d_model = 0, n_heads = 0, d_ff = 0, conv_kernel = 0, subsampling_factor = 0,
          subs_kernel_size = 0, pos_emb_max_len = 0, feat_in = 0;
  std::string self_attention_model, conv_norm_type;
  int32_t pred_hidden = 0, pred_layers = 0, pred_vocab = 0, joint_hidden = 0, joint_classes = 0;
  std::string joint_activation;
  int32_t head_feat_in = 0, head_classes = 0;

  int32_t classes() const { return head_kind == kCtc ? head_classes : joint_classes; }
};

struct LstmLayerWeights {
  ggml_tensor *wx = nullptr, *wh = nullptr, *bias = nullptr;
};

struct Weights {
  ggml_tensor *mel_filterbank = nullptr, *window = nullptr;
  ggml_tensor *pre_conv0_w = nullptr, *pre_conv0_b = nullptr, *pre_conv2_w = nullptr, *pre_conv2_b = nullptr;
  ggml_tensor *pre_out_w = nullptr, *pre_out_b = nullptr;  // the 2-D stem's projection
  std::vector<conformer::LayerWeights> blocks;
  ggml_tensor* pred_embed = nullptr;
  std::vector<LstmLayerWeights> lstm;
  ggml_tensor *joint_enc_w = nullptr, *joint_enc_b = nullptr, *joint_pred_w = nullptr, *joint_pred_b = nullptr,
              *joint_out_w = nullptr, *joint_out_b = nullptr;
  ggml_tensor *ctc_w = nullptr, *ctc_b = nullptr;
};

// Row-major host copies of the head's tensors (rows = the outer dimension).
struct HostDecoderWeights {
  std::vector<float> embed;
  std::vector<std::vector<float>> wx, wh, bias;
  std::vector<float> joint_enc_w, joint_enc_b, joint_pred_w, joint_pred_b, joint_out_w, joint_out_b;
  std::vector<float> ctc_w, ctc_b;
};

struct HostMelFrontend {
  int32_t n_bins = 0, n_mels = 0, n_fft = 0, win_length = 0, hop_length = 0;
  bool center = false;            // frames centred on every hop, the signal reflected at both ends
  std::vector<float> window;      // win_length
  std::vector<float> filterbank;  // n_mels rows of n_bins
};

class GigaamModel : public GraphModel {
 public:
  const Tokenizer* tokenizer() const override { return &tokenizer_; }

  Tokenizer tokenizer_;
  HParams hparams;
  Weights weights;
  HostMelFrontend mel;
  HostDecoderWeights host;
};

struct GigaamSession : GraphSession {
  ggml_tensor* last_enc_out = nullptr;
  std::vector<float> mel, enc_out;
};

struct EncoderGraph {
  ggml_tensor* mel_in = nullptr;         // [T, num_mels, B]
  ggml_tensor* enc_out = nullptr;        // [T', d, B]
  ggml_tensor* attn_pad_mask = nullptr;  // [T', 1, 1, B]
  ggml_tensor* conv_pad_mask = nullptr;  // [T', 1, B]
  ggml_tensor* mask_s1 = nullptr;        // [T1, 1, B]
  ggml_tensor* mask_s2 = nullptr;        // [T', 1, B]
  ggml_tensor* subsample_out = nullptr;  // [d, T', B]
  ggml_tensor* positions = nullptr;      // I32 [T']
  ggml_tensor* encoded = nullptr;        // [d, T', B]
  int32_t mid_index = -1, last_index = -1;
  std::vector<ggml_tensor*> block_outputs;
  ggml_cgraph* graph = nullptr;
};

transcribe_status read_hparams(const gguf_context* ctx, HParams& hp);
transcribe_status bind_weights(ggml_context* ctx, const HParams& hp, Weights& w);
// The tensor's values as floats, whatever its type; empty when absent.
void tensor_to_host_floats(const ggml_tensor* t, std::vector<float>& out);
transcribe_status load(const ModelFile& file, const transcribe_model_load_params* params, transcribe_model** out);
transcribe_status session_init(transcribe_model* model, const transcribe_session_params* params,
                               transcribe_session** out);

// Front end: mel-major [n_mels][n_frames] natural-log power.
int32_t count_mel_frames(const HostMelFrontend& fe, int64_t n_samples);
// The fewest samples that give one frame.
int32_t min_mel_samples(const HostMelFrontend& fe);
transcribe_status compute_log_mel(const HostMelFrontend& fe, const float* samples, int32_t n_samples,
                                  std::vector<float>& out, int32_t& n_frames, int32_t n_threads);
// X[k] = sum_j x[j] e^(-2 pi i jk/n), interleaved complex out. x has room for
// 2n floats and X for 4n complex values; both serve as scratch.
void fft_radix2(float* x, int32_t n, float* X);

EncoderGraph build_encoder_graph(ggml_context* ctx, const Weights& w, const HParams& hp, int32_t T,
                                 const char* backend_name, int32_t B, bool masked);
int32_t encoder_frames(int32_t T);
// Mel bands left after the 2-D stem's two stride-2 convolutions.
int32_t subsampled_bands(int32_t num_mels);

// Host decoders over T frames of D floats; ids with their encoder frames.
void lstm_step(const float* x, const float* h, const float* c, const float* wx, const float* wh, const float* bias,
               int32_t H, float* h_out, float* c_out, float* gates);
transcribe_status decode_rnnt_greedy(const HostDecoderWeights& w, const HParams& hp, const float* enc, int32_t T,
                                     int32_t max_symbols, std::vector<int32_t>& ids, std::vector<int32_t>& frames);
transcribe_status decode_ctc_greedy(const HostDecoderWeights& w, const HParams& hp, const float* enc, int32_t T,
                                    std::vector<int32_t>& ids, std::vector<int32_t>& frames);
transcribe_status decode_encoder_output(GigaamSession& s, const GigaamModel& m, const float* enc, int32_t T, int32_t D,
                                        int32_t batch_index);

transcribe_status run(transcribe_session* s, const float* pcm, int32_t n_samples, const transcribe_run_params* params);
transcribe_status run_batch(transcribe_session* s, const float* const* pcm, const int32_t* n_samples, int32_t n,
                            const transcribe_run_params* params);

}  // namespace transcribe::gigaam
