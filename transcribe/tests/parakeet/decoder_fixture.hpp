// A transducer decoder of any size with seeded weights, made without a model
// file, and the plain steps it replaced: products summed in double on one
// thread, the reference the graphs are held to and the baseline of the bench.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "parakeet/decoder.hpp"
#include "parakeet/decoder_steps.hpp"
#include "platform/blas.hpp"
#include "support/parakeet_tiny.hpp"

namespace transcribe::parakeet::test {

// Builds a small or full-size transducer decoder from a seed and runs its steps in plain loops.
// MadeDecoder turns a DecoderSpec into ggml tensors, fills them and passes them to init_decoder.
// ScalarSteps copies the weights back out of that Decoder, projects the encoder frames once in its
// constructor, and then serves a search through the StepRunner interface: predictor advances the
// LSTM state for a token, and joint scores its output against one projected frame.
struct DecoderSpec {
  int32_t D = 3, H = 5, J = 7, V = 9, layers = 2;
  std::vector<int32_t> durations{0, 1, 2, 3};  // empty: RNN-T
  std::string activation = "relu";
  int32_t max_symbols = 10;
  float scale = 0.5f;
  uint32_t seed = 3;
};

// Weights in a CPU buffer, read by init_decoder as a model's would be.
struct MadeDecoder {
  // Members are destroyed in reverse order, so decoder goes first, then the buffer with its
  // weights, then the context. The raw ctx and buffer own nothing.
  ggml_context_ptr owned_ctx;
  ggml_backend_buffer_ptr owned_buffer;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  Decoder decoder;
  transcribe_status status = TRANSCRIBE_STATUS_OK;
  explicit MadeDecoder(const DecoderSpec& s) {
    // Loading happens once per process, however many decoders are made, and must come before the
    // CPU device is looked up below.
    static const bool loaded = [] {
      ggml_backend_load_all_from_path(YORL_BIN_DIR);
      return true;
    }();
    (void)loaded;
    ParakeetHParams hp;
    hp.d_model = s.D;
    hp.head_kind = s.durations.empty() ? HeadKind::rnnt : HeadKind::tdt;
    hp.predictor_hidden = s.H;
    hp.predictor_n_layers = s.layers;
    hp.predictor_vocab = s.V;
    hp.joint_hidden = s.J;
    hp.joint_num_extra_outputs = static_cast<int32_t>(s.durations.size());
    hp.joint_activation = s.activation;
    hp.tdt_durations = s.durations;
    hp.tdt_max_symbols = s.max_symbols;
    // The context holds tensor headers only (no_alloc is true). The model needs 3 per layer, 6 for
    // the joint and 1 embedding: 13 for two layers, with room for 14.
    ggml_init_params p{static_cast<size_t>(3 * s.layers + 8) * ggml_tensor_overhead(), nullptr, true};
    owned_ctx.reset(ggml_init(p));
    ctx = owned_ctx.get();
    ParakeetWeights w;
    // Token scores and duration scores share one output row: 9 + 4 = 13 by default, and just V for
    // RNN-T.
    const int64_t N = s.V + static_cast<int64_t>(s.durations.size());
    // t2(a, b) is b rows of a values, so a matrix from a inputs to b outputs has row r at r * a,
    // as the loops in ScalarSteps index it.
    auto t2 = [&](int64_t a, int64_t b) { return ggml_new_tensor_2d(ctx, GGML_TYPE_F32, a, b); };
    auto t1 = [&](int64_t a) { return ggml_new_tensor_1d(ctx, GGML_TYPE_F32, a); };
    w.pred_embed = t2(s.H, s.V);
    w.lstm.resize(static_cast<size_t>(s.layers));
    for (auto& l : w.lstm) l = {t2(s.H, 4 * s.H), t2(s.H, 4 * s.H), t1(4 * s.H)};
    w.joint_enc_w = t2(s.D, s.J), w.joint_enc_b = t1(s.J);
    w.joint_pred_w = t2(s.H, s.J), w.joint_pred_b = t1(s.J);
    w.joint_out_w = t2(s.J, N), w.joint_out_b = t1(N);
    // This gives memory to the tensors that exist in ctx now, so it has to follow the last t1 or
    // t2 call.
    owned_buffer.reset(ggml_backend_alloc_ctx_tensors_from_buft(
        ctx, ggml_backend_dev_buffer_type(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU))));
    buffer = owned_buffer.get();
    Lcg rng{s.seed};
    // One generator runs through the tensors in creation order, so reordering the calls above
    // changes the weights for a given seed. A matrix 640 wide at scale 1 gets a factor of 3 /
    // sqrt(640), about 0.12; vectors get scale itself.
    for (ggml_tensor* t = ggml_get_first_tensor(ctx); t != nullptr; t = ggml_get_next_tensor(ctx, t)) {
      // Products keep a spread of about `scale` whatever their width.
      const float k = t->ne[1] > 1 ? s.scale * 3.0f / std::sqrt(static_cast<float>(t->ne[0])) : s.scale;
      std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
      for (float& x : v) x = k * static_cast<float>(rng.next());
      ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }
    // A failed set-up is only recorded here, so callers must check status before they use decoder.
    status = init_decoder(hp, w, decoder);
  }
  // Deleting the copies also rules out moves, so references to decoder stay valid as long as the
  // object lives.
  MadeDecoder(const MadeDecoder&) = delete;
  MadeDecoder& operator=(const MadeDecoder&) = delete;
};

// Works for F32 tensors only: the vector has one float per element, while the copy is sized by the
// tensor's bytes.
inline std::vector<float> host(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, ggml_nbytes(t));
  return v;
}

// The steps as one thread of plain loops computed them, each product summed in double.
class ScalarSteps : public StepRunner {
 public:
  ScalarSteps(const Decoder& d, const float* enc, int32_t T) : d_(d) {
    const JointWeights& j = d.joint;
    for (const LstmLayer& l : d.pred.layers) layers_.push_back({host(l.wx), host(l.wh), host(l.bias)});
    enc_w_ = host(j.enc_w), enc_b_ = host(j.enc_b), pred_w_ = host(j.pred_w), pred_b_ = host(j.pred_b);
    out_w_ = host(j.out_w), out_b_ = host(j.out_b), embed_ = host(d.pred.embed);
    // Each row starts as the bias, and the product is added on top because beta is 1. enc is not
    // needed after the constructor.
    proj_.assign(static_cast<size_t>(T) * j.J, 0.0f);
    for (int32_t t = 0; t < T; ++t) std::copy(enc_b_.begin(), enc_b_.end(), proj_.begin() + static_cast<long>(t) * j.J);
    platform::sgemm_row_major(false, true, T, j.J, j.D, 1.0f, enc, j.D, enc_w_.data(), j.D, 1.0f, proj_.data(), j.J);
    x_.resize(static_cast<size_t>(d.pred.H));
    gates_.resize(static_cast<size_t>(4 * d.pred.H));
    z_.resize(static_cast<size_t>(j.J));
    logits_.resize(static_cast<size_t>(j.N));
  }

  const float* predictor(int32_t token, const LstmState& in, LstmState& out) override {
    const PredictorWeights& p = d_.pred;
    const int32_t H = p.H;
    // A token outside 0 to V - 1, such as the -1 of a search that has emitted nothing yet, feeds a
    // zero vector.
    if (token >= 0 && token < p.V) {
      std::copy_n(embed_.begin() + static_cast<long>(token) * H, H, x_.begin());
    } else {
      std::fill(x_.begin(), x_.end(), 0.0f);
    }
    for (size_t l = 0; l < layers_.size(); ++l) {
      const Layer& L = layers_[l];
      // The 4H sums are four blocks of H: input, forget, candidate and output. With H = 5, the
      // forget gate of unit 2 is gates_[7]. They are complete before out is written.
      for (int32_t r = 0; r < 4 * H; ++r) {
        double s = L.b[r];
        for (int32_t c = 0; c < H; ++c) s += static_cast<double>(L.wx[r * H + c]) * x_[c];
        for (int32_t c = 0; c < H; ++c) s += static_cast<double>(L.wh[r * H + c]) * in.h[l][c];
        gates_[r] = static_cast<float>(s);
      }
      for (int32_t k = 0; k < H; ++k) {
        const float i = sigmoid(gates_[k]), f = sigmoid(gates_[H + k]);
        const float g = std::tanh(gates_[2 * H + k]), o = sigmoid(gates_[3 * H + k]);
        out.c[l][k] = f * in.c[l][k] + i * g;
        out.h[l][k] = o * std::tanh(out.c[l][k]);
      }
      std::copy(out.h[l].begin(), out.h[l].end(), x_.begin());
    }
    // Points into out, so it is valid only while that state is kept unchanged.
    return out.h.back().data();
  }

  float* joint(int32_t t, const float* g) override {
    const JointWeights& j = d_.joint;
    // This row already contains the encoder bias, so only the predictor's is added below. t must
    // be below the T given to the constructor.
    const float* f = proj_.data() + static_cast<size_t>(t) * j.J;
    for (int32_t r = 0; r < j.J; ++r) {
      double s = pred_b_[r];
      for (int32_t c = 0; c < j.H; ++c) s += static_cast<double>(pred_w_[r * j.H + c]) * g[c];
      const float v = static_cast<float>(s) + f[r];
      // Names other than relu and sigmoid get tanh.
      z_[r] = j.activation == "relu" ? std::max(v, 0.0f) : j.activation == "sigmoid" ? sigmoid(v) : std::tanh(v);
    }
    for (int32_t r = 0; r < j.N; ++r) {
      double s = out_b_[r];
      for (int32_t c = 0; c < j.J; ++c) s += static_cast<double>(out_w_[r * j.J + c]) * z_[c];
      logits_[r] = static_cast<float>(s);
    }
    // The next call overwrites this buffer.
    return logits_.data();
  }

  const std::vector<float>& projection() const { return proj_; }

 private:
  struct Layer {
    std::vector<float> wx, wh, b;
  };
  static float sigmoid(float x) { return 1.0f / (1.0f + std::exp(-x)); }
  // Held by reference, so the Decoder must outlive this object.
  const Decoder& d_;
  std::vector<Layer> layers_;
  std::vector<float> enc_w_, enc_b_, pred_w_, pred_b_, out_w_, out_b_, embed_, proj_, x_, gates_, z_, logits_;
};

}  // namespace transcribe::parakeet::test
