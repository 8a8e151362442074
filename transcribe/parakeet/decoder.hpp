// The heads' decoders: the transducer's LSTM predictor and joint network
// (TDT and RNN-T greedy searches, the streaming RNN-T chunk), computed as small
// graphs on the caller's threads, and the CTC head. The weights are converted
// to F32 at load: the transducer's into tensors of a CPU buffer, the CTC head
// into host floats; the embedding table stays as the file has it, a row
// converted when a step takes it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/ggml_owner.hpp"
#include "ggml-backend.h"
#include "ggml.h"
#include "parakeet/hparams.hpp"
#include "parakeet/weights.hpp"
#include "transcribe.h"

namespace transcribe::parakeet {

struct DecodedToken {
  int32_t id = 0;
  float confidence = 0.0f;
  int32_t frame = 0;
  int32_t duration = 1;
};
static_assert(sizeof(DecodedToken) == 16);

// F32 tensors in one CPU buffer, freed with their context.
struct TensorStore {
  ContextPtr ctx;
  BufferPtr buffer;
};

struct LstmLayer {
  ggml_tensor *wx = nullptr, *wh = nullptr, *bias = nullptr;  // [H, 4H], [H, 4H], [4H]
};

struct PredictorWeights {
  int32_t H = 0, V = 0;
  const ggml_tensor* embed = nullptr;  // [H, V] as the file holds it; a step converts the one row it takes
  std::vector<LstmLayer> layers;
  TensorStore store;
  bool ready = false;
};

// Row `token` of the embedding table as H floats; zeros for a token outside it.
void embed_row(const PredictorWeights& p, int32_t token, float* out);

struct JointWeights {
  int32_t D = 0, H = 0, J = 0, N = 0;
  std::string activation;
  ggml_tensor *enc_w = nullptr, *enc_b = nullptr;    // [D, J], [J]
  ggml_tensor *pred_w = nullptr, *pred_b = nullptr;  // [H, J], [J]
  ggml_tensor *out_w = nullptr, *out_b = nullptr;    // [J, N], [N]
  TensorStore store;
  bool ready = false;
};

struct CtcHead {
  int32_t C = 0, blank = -1, D = 0;
  std::vector<float> w, b;  // C rows of D, C
};

struct Decoder {
  HeadKind head = HeadKind::tdt;
  PredictorWeights pred;
  JointWeights joint;
  CtcHead ctc;
  std::vector<int32_t> durations;
  int32_t max_symbols = 0;
  int32_t blank_id = -1;
  int32_t last_id = -1;
};

struct LstmState {
  std::vector<std::vector<float>> h, c;
};

void init_lstm_state(LstmState& s, int32_t n_layers, int32_t H);

// 0, 4 for a size mismatch or an unreadable tensor.
transcribe_status init_decoder(const ParakeetHParams& hp, const ParakeetWeights& w, Decoder& d);

// A model tensor as floats; false (after a line) when it cannot be read.
bool read_tensor_to_f32(const ggml_tensor* t, std::vector<float>& out);

transcribe_status decode_tdt(const Decoder& d, const float* enc, int32_t T, int32_t D, int32_t n_threads,
                             std::vector<DecodedToken>& out);
transcribe_status decode_rnnt(const Decoder& d, const float* enc, int32_t T, int32_t D, int32_t n_threads,
                              std::vector<DecodedToken>& out);
transcribe_status decode_rnnt_stream(const Decoder& d, const float* enc, int32_t T, int32_t D, LstmState& state,
                                     int32_t& last_token, int64_t frame_offset, int32_t n_threads,
                                     std::vector<DecodedToken>& out);
transcribe_status decode_ctc(const Decoder& d, const float* enc, int32_t T, int32_t D, int32_t n_threads,
                             std::vector<DecodedToken>& out);

// 1 - entropy / ln(n) of the soft-max of n logits.
float entropy_confidence(const float* logits, int32_t n);

}  // namespace transcribe::parakeet
