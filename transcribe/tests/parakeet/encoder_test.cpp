// The Parakeet encoder graph against a plain forward pass of the same tiny
// model, whole and chunked, single and batched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "blocks/batch.hpp"
#include "parakeet/encoder.hpp"
#include "parakeet/hparams.hpp"
#include "parakeet/model.hpp"
#include "parakeet/run.hpp"
#include "parakeet/weights.hpp"
#include "support/conformer_ref.hpp"
#include "support/parakeet_harness.hpp"
#include "support/parakeet_tiny.hpp"

namespace transcribe::parakeet {
namespace {

using conformer::test::Bank;
using conformer::test::Compute;
using conformer::test::expect_close;
using conformer::test::get;
namespace ref = conformer::ref;

// A head other than "ctc" or "rnnt" becomes tdt, and a style other than "chunked_limited" becomes
// regular. The attention context sizes are not set here; the chunked test fills them in itself.
ParakeetHParams hparams_of(const test::Spec& s) {
  ParakeetHParams hp;
  hp.head_kind = s.head == "ctc" ? HeadKind::ctc : s.head == "rnnt" ? HeadKind::rnnt : HeadKind::tdt;
  hp.n_layers = s.layers, hp.d_model = s.D, hp.n_heads = s.H, hp.d_ff = s.F, hp.conv_kernel = s.K;
  hp.subsampling_factor = 8, hp.subsampling_channels = s.C, hp.xscaling = true;
  using fastconformer::AttContextStyle;
  hp.att_context_style = s.style == "chunked_limited" ? AttContextStyle::chunked_limited : AttContextStyle::regular;
  hp.conv_norm_type = s.batch_norm ? fastconformer::ConvNormType::batch_norm : fastconformer::ConvNormType::layer_norm;
  hp.predictor_hidden = hp.predictor_vocab = hp.joint_hidden = s.V;
  hp.predictor_n_layers = 1;
  // Only a tdt joint has outputs beyond the vocabulary, one for each duration.
  hp.joint_num_extra_outputs = s.head == "tdt" ? static_cast<int32_t>(s.durations.size()) : 0;
  hp.num_mels = s.M;
  return hp;
}

// Keeps one set of tensors for both sides: `w` is bound to the bank's tensors for the graph, and
// forward() reads the same bank by name. The member order matters, because `hp` is computed from
// `spec` after the constructor argument has been moved into it.
struct Model {
  test::Spec spec;
  ParakeetHParams hp;
  Bank bank;
  ParakeetWeights w;
  explicit Model(test::Spec s) : spec(std::move(s)), hp(hparams_of(spec)) {
    for (auto& [name, t] : test::make_weights(spec)) bank.set(name, t.ne, t.data);
    // A fatal assertion cannot be used in a constructor, so a failed bind is recorded and the test
    // carries on.
    EXPECT_EQ(bind_weights(bank.ctx(), hp, w), TRANSCRIBE_STATUS_OK);
  }
  const std::vector<float>* opt(const std::string& n) const { return bank.get(n); }
  const std::vector<float>& at(const std::string& n) const { return bank[n]; }

  // The reference encoder over mel (M rows of T frames); `allowed` is the chunk pattern, if any.
  // With `valid` mel frames, everything past their running length is masked out.
  // `after_front` may change the frames between the scaled pre-encoder output and the first layer.
  ref::Vec forward(const std::vector<float>& mel, int T, const std::vector<uint8_t>* allowed, int valid = -1,
                   const std::function<void(ref::Vec&)>& after_front = {}) const {
    const ref::Front f{&at("enc.pre_encode.conv.0.weight"), &at("enc.pre_encode.conv.0.bias"),
                       &at("enc.pre_encode.conv.2.weight"), &at("enc.pre_encode.conv.2.bias"),
                       &at("enc.pre_encode.conv.3.weight"), &at("enc.pre_encode.conv.3.bias"),
                       &at("enc.pre_encode.conv.5.weight"), &at("enc.pre_encode.conv.5.bias"),
                       &at("enc.pre_encode.conv.6.weight"), &at("enc.pre_encode.conv.6.bias"),
                       &at("enc.pre_encode.out.weight"),    &at("enc.pre_encode.out.bias")};
    const int D = spec.D;
    const bool causal = hp.att_context_style == fastconformer::AttContextStyle::chunked_limited;
    ref::Vec x = ref::front(mel, T, spec.M, spec.C, D, f, causal, valid);
    // Matches the xscaling flag set in hparams_of: the graph scales the pre-encoder output by the
    // square root of the width, so the hook below sees frames that are already scaled.
    for (double& v : x) v *= std::sqrt(static_cast<double>(D));
    if (after_front) after_front(x);
    const int Tq = static_cast<int>(x.size()) / D;
    int valid_enc = -1;
    std::vector<uint8_t> keys;
    if (valid >= 0) {
      valid_enc = valid;
      // One step for each halving of the factor 8. For the regular style, 64 valid mel frames
      // become 32, 16 and then 8.
      for (int i = 0; i < 3; ++i) valid_enc = ref::strided_length(valid_enc, causal);
      // Row q holds the keys that query q may attend to. Only columns past the valid length are
      // cleared; rows past it still get their entries. A chunk pattern, if given, is combined with
      // this limit rather than replaced by it.
      keys.assign(static_cast<size_t>(Tq) * Tq, 0);
      for (int q = 0; q < Tq; ++q)
        for (int j = 0; j < valid_enc; ++j) keys[static_cast<size_t>(q) * Tq + j] = allowed ? (*allowed)[q * Tq + j] : 1;
      // `keys` is declared outside this block because the layers below read it through this
      // pointer.
      allowed = &keys;
    }
    std::vector<float> pos_f, inv;
    // Relative positions need 2 * Tq - 1 rows with offset zero at index Tq - 1: six frames give
    // eleven rows, centred on row 5.
    fastconformer::fill_positions(pos_f, inv, D, 2 * Tq - 1, Tq - 1);
    const ref::Vec pos = ref::to_d(pos_f);
    for (int i = 0; i < spec.layers; ++i) {
      const std::string p = "enc.blocks." + std::to_string(i) + ".";
      auto ffn = [&](const char* n) {
        const std::string k = n;
        return ref::Ffn{&at(p + "norm_" + k + ".weight"), &at(p + "norm_" + k + ".bias"),
                        &at(p + k + ".linear1.weight"),    nullptr,
                        &at(p + k + ".linear2.weight"),    nullptr};
      };
      // The null entries are the biases that these projections do not have. The two position
      // biases belong to the relative attention and are always passed.
      const ref::Attn a{&at(p + "attn.linear_q.weight"), nullptr, &at(p + "attn.linear_k.weight"), nullptr,
                        &at(p + "attn.linear_v.weight"), nullptr, &at(p + "attn.linear_out.weight"), nullptr,
                        &at(p + "attn.linear_pos.weight"), &at(p + "attn.pos_bias_u"), &at(p + "attn.pos_bias_v")};
      const ref::Conv c{&at(p + "conv.pointwise1.weight"), nullptr, &at(p + "conv.depthwise.weight"), nullptr,
                        &at(p + "conv.pointwise2.weight"), nullptr, opt(p + "conv.bn.scale"),
                        opt(p + "conv.bn.shift"), &at(p + "conv.bn.weight"), &at(p + "conv.bn.bias")};
      // Each layer's output is the next one's input. The key mask and the valid length go to every
      // layer, since attention and convolution would otherwise each mix padding back into the
      // valid frames.
      x = ref::layer(x, D, spec.F, spec.H, spec.K, pos,
                     {ffn("ff1"), &at(p + "norm_attn.weight"), opt(p + "norm_attn.bias"), a, &at(p + "norm_conv.weight"),
                      opt(p + "norm_conv.bias"), c, ffn("ff2"), &at(p + "norm_out.weight"), opt(p + "norm_out.bias")},
                     allowed, valid_enc);
    }
    return x;
  }
};

// Flash attention casts its mask to half precision; these comparisons are exact to 1e-4.
struct NoFlash {
  // The variable applies to the whole process, so the object has to exist before a graph is built.
  // Its destructor also runs when an assertion leaves the test early, which keeps the setting out
  // of later tests.
  NoFlash() { setenv("TRANSCRIBE_NO_FLASH", "1", 1); }
  ~NoFlash() { unsetenv("TRANSCRIBE_NO_FLASH"); }
};

// The first dimension is time, so all frames of one mel bin lie together, which is the layout
// forward() expects. The values stay in the bank under `name`, and the caller gets a copy.
std::vector<float> mel_of(Bank& b, const std::string& name, int T, int M) {
  b.add(name, {T, M}, 1.0);
  return b[name];
}

// Fills the inputs that depend on shape alone, skipping those the graph did not create. The graph
// must be allocated first, because the tensors have no memory to write to before that. The left
// context comes from `hp` but the right one from the argument, so a chunked caller has to pass the
// value it put in `hp`.
void upload_common(const EncoderGraph& g, const ParakeetHParams& hp, int32_t L_right = -1) {
  if (g.pos_emb_in != nullptr) {
    std::vector<float> pos, inv;
    const int32_t L = static_cast<int32_t>(g.pos_emb_in->ne[1]);
    // L is odd, so (L - 1) / 2 is the row of offset zero: 11 rows give 5, the same centre as in
    // Model::forward.
    fastconformer::fill_positions(pos, inv, hp.d_model, L, (L - 1) / 2);
    ggml_backend_tensor_set(g.pos_emb_in, pos.data(), 0, pos.size() * sizeof(float));
  }
  if (g.chunked_mask_in != nullptr) {
    std::vector<float> mask;
    fastconformer::fill_chunked_mask(mask, static_cast<int32_t>(g.chunked_mask_in->ne[0]), hp.att_context_left,
                                     L_right);
    ggml_backend_tensor_set(g.chunked_mask_in, mask.data(), 0, mask.size() * sizeof(float));
  }
}

TEST(ParakeetEncoder, WholeInputMatchesReferenceForBothNormsAndTwoLayers) {
  NoFlash nf;
  for (const bool bn : {false, true}) {
    SCOPED_TRACE(bn ? "batch norm" : "layer norm");
    test::Spec s;
    s.layers = 2;
    s.batch_norm = bn;
    Model m(s);
    if (bn) {
      // The loader folds these; here the scale and shift are written by hand.
      for (int i = 0; i < s.layers; ++i) {
        const std::string p = "enc.blocks." + std::to_string(i) + ".conv.bn.";
        std::vector<float> sc(s.D), sh(s.D);
        for (int d = 0; d < s.D; ++d) {
          // Folds normalisation and affine step into x * scale + shift. With weight 2, variance 4,
          // mean 3 and bias 1, scale is about 1 and shift about -2, so x = 5 gives 3, the same as
          // (5 - 3) / 2 * 2 + 1.
          sc[d] = m.at(p + "weight")[d] / std::sqrt(m.at(p + "running_var")[d] + 1e-5f);
          sh[d] = m.at(p + "bias")[d] - m.at(p + "running_mean")[d] * sc[d];
        }
        // Storing the folded tensor in the bank as well lets forward() find it by name, so both
        // sides use the same numbers.
        m.w.blocks[i].bn_scale = m.bank.set(p + "scale", {s.D}, sc);
        m.w.blocks[i].bn_shift = m.bank.set(p + "shift", {s.D}, sh);
      }
    }
    const int T = 45;
    const auto mel = mel_of(m.bank, "mel", T, s.M);
    for (const bool blas : {false, true}) {  // ggml's products, then the BLAS's
      SCOPED_TRACE(blas ? "blas" : "ggml");
      Compute c;
      EncoderGraph g;
      build_encoder_graph(g, c.ctx, m.w, m.hp, {.n_mel_frames = T, .blas_products = blas});
      ASSERT_NE(g.graph, nullptr);
      // This allocates the graph and computes it once with its inputs still unset. That result is
      // discarded; the inputs are written afterwards and the second compute gives the output that
      // is compared.
      ASSERT_TRUE(c.run({g.output}));
      ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
      upload_common(g, m.hp);
      ASSERT_EQ(ggml_backend_graph_compute(conformer::test::cpu_backend(), c.graph), GGML_STATUS_SUCCESS);
      expect_close(get(g.output), m.forward(mel, T, nullptr), 1e-4);
      EXPECT_EQ(g.mid_index, 1);
      EXPECT_EQ(g.last_index, 1);
      EXPECT_STREQ(ggml_get_name(g.final_out), "enc.final");
    }
  }
}

// The speaker kernels after the pre-encoder (masked, or unmasked with the
// background part of a zero input), the multi-talker frame gather and the
// prompt network over the output, against the plain pass.
TEST(ParakeetEncoder, SpeakerKernelsGatherAndPromptMatchReference) {
  NoFlash nf;
  struct Case {
    const char* name;
    bool multitalker;
    std::vector<int32_t> keep;
  };
  // The kept indices refer to encoder frames. The 45 mel frames used below shrink to 23, 12 and
  // then 6, so 5 is the highest index allowed. An empty list means no gather.
  const Case cases[] = {{"unmasked", false, {}}, {"masked", true, {}}, {"masked and gathered", true, {0, 2, 3, 5}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    test::Spec s;
    s.batch_norm = false;
    Model m(s);
    const int D = s.D, Q = 3, P = 5;
    for (const std::string p : {"enc.spk_kernel.0.", "enc.bg_spk_kernel.0."}) {
      for (const char* l : {"0.", "3."}) {
        m.bank.add(p + l + "weight", {D, D}, 0.3);
        m.bank.add(p + l + "bias", {D}, 0.1);
      }
    }
    // The input width comes first in a ggml weight shape: this layer takes a frame of D values
    // followed by Q prompt values and gives P.
    m.bank.add("prompt.mlp.0.weight", {D + Q, P}, 0.3);
    m.bank.add("prompt.mlp.0.bias", {P}, 0.1);
    m.bank.add("prompt.mlp.2.weight", {P, D}, 0.3);
    m.bank.add("prompt.mlp.2.bias", {D}, 0.1);
    m.hp.has_spk_kernels = true;
    m.hp.spk_kernel_layers = {0};
    m.hp.add_bg_spk_kernel = true;
    m.hp.has_prompt = true;
    m.hp.num_prompts = Q;
    m.hp.prompt_hidden = P;
    // The constructor bound the weights before these tensors and flags existed, so they must be
    // bound again for the graph to find the kernels and the prompt network.
    ASSERT_EQ(bind_weights(m.bank.ctx(), m.hp, m.w), TRANSCRIBE_STATUS_OK);
    const int T = 45;
    const auto mel = mel_of(m.bank, "mel", T, s.M);
    Compute c;
    EncoderGraph g;
    build_encoder_graph(
        g, c.ctx, m.w, m.hp,
        {.n_mel_frames = T, .multitalker = k.multitalker, .n_keep = static_cast<int32_t>(k.keep.size())});
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.spk_mask_in != nullptr, k.multitalker);
    EXPECT_EQ(g.keep_in != nullptr, !k.keep.empty());
    ASSERT_NE(g.prompt_in, nullptr);
    // Allocated only: a first compute would gather by unset indices.
    ggml_build_forward_expand(c.graph, g.output);
    ASSERT_TRUE(ggml_gallocr_alloc_graph(c.alloc, c.graph));
    ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
    upload_common(g, m.hp);
    // The length is taken after the gather: four frames in the last case, six in the others. The
    // masks and the prompt below are sized by it.
    const int Tq = static_cast<int>(g.output->ne[1]);
    std::vector<float> spk(static_cast<size_t>(Tq)), bg(spk.size()), hot(static_cast<size_t>(Tq) * Q, 0.0f);
    // The two masks have different periods, so swapping them would show: over six frames the
    // speaker's is 1 0 0 1 0 0 and the background's 1 0 1 0 1 0. The prompt's one-hot column also
    // moves from frame to frame.
    for (int t = 0; t < Tq; ++t) {
      spk[t] = t % 3 == 0 ? 1.0f : 0.0f;
      bg[t] = t % 2 == 0 ? 1.0f : 0.0f;
      hot[static_cast<size_t>(t) * Q + t % Q] = 1.0f;
    }
    if (g.spk_mask_in != nullptr) {
      ggml_backend_tensor_set(g.spk_mask_in, spk.data(), 0, spk.size() * sizeof(float));
      ggml_backend_tensor_set(g.bg_mask_in, bg.data(), 0, bg.size() * sizeof(float));
    }
    if (g.keep_in != nullptr) ggml_backend_tensor_set(g.keep_in, k.keep.data(), 0, k.keep.size() * sizeof(int32_t));
    ggml_backend_tensor_set(g.prompt_in, hot.data(), 0, hot.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_graph_compute(conformer::test::cpu_backend(), c.graph), GGML_STATUS_SUCCESS);

    // x + W3 ReLU(W0 (x · mask) + b0) + b3 per frame; a null mask is all ones.
    auto kernel = [&](ref::Vec& x, const std::string& p, const std::vector<float>* mask) {
      ref::Vec in = x;
      const int n = static_cast<int>(x.size()) / D;
      // The mask scales only the kernel's input and not the residual x. A frame with mask 0
      // therefore keeps its own value and still gains W3 ReLU(b0) + b3.
      for (int t = 0; t < n; ++t)
        for (int d = 0; d < D; ++d) in[static_cast<size_t>(t) * D + d] *= mask != nullptr ? (*mask)[t] : 1.0f;
      ref::Vec h = ref::linear(m.at(p + "0.weight"), &m.at(p + "0.bias"), D, D, in);
      for (double& v : h) v = std::max(v, 0.0);
      x = ref::add(x, ref::linear(m.at(p + "3.weight"), &m.at(p + "3.bias"), D, D, h));
    };
    const auto after_front = [&](ref::Vec& x) {
      // The gather has to come before the kernels, because the masks are indexed by kept frame and
      // not by original frame.
      if (!k.keep.empty()) {
        ref::Vec kept;
        for (int32_t t : k.keep) kept.insert(kept.end(), x.begin() + t * D, x.begin() + (t + 1) * D);
        x = std::move(kept);
      }
      kernel(x, "enc.spk_kernel.0.", k.multitalker ? &spk : nullptr);
      if (k.multitalker) {
        // This reads the x that the speaker kernel has already changed, so the two calls cannot be
        // swapped.
        kernel(x, "enc.bg_spk_kernel.0.", &bg);
      } else {
        // The background kernel of a zero input adds V3 ReLU(c0) + c3 to every frame.
        ref::Vec h = ref::to_d(m.at("enc.bg_spk_kernel.0.0.bias"));
        for (double& v : h) v = std::max(v, 0.0);
        const ref::Vec term = ref::linear(m.at("enc.bg_spk_kernel.0.3.weight"), &m.at("enc.bg_spk_kernel.0.3.bias"), D,
                                          D, h);
        // With a zero input the term is the same for every frame, so one vector of D values is
        // computed and repeated by i % D.
        for (size_t i = 0; i < x.size(); ++i) x[i] += term[i % static_cast<size_t>(D)];
      }
    };
    const ref::Vec enc = m.forward(mel, T, nullptr, -1, after_front);
    ASSERT_EQ(enc.size(), static_cast<size_t>(Tq) * D);
    ref::Vec cat;
    for (int t = 0; t < Tq; ++t) {
      cat.insert(cat.end(), enc.begin() + t * D, enc.begin() + (t + 1) * D);
      cat.insert(cat.end(), hot.begin() + t * Q, hot.begin() + (t + 1) * Q);
    }
    ref::Vec h = ref::linear(m.at("prompt.mlp.0.weight"), &m.at("prompt.mlp.0.bias"), D + Q, P, cat);
    for (double& v : h) v = std::max(v, 0.0);
    // The output is compared after the prompt network and final_out before it, so a failure in the
    // first alone points to the prompt part.
    expect_close(get(g.output), ref::linear(m.at("prompt.mlp.2.weight"), &m.at("prompt.mlp.2.bias"), P, D, h), 1e-4);
    expect_close(get(g.final_out), enc, 1e-4);
  }
}

TEST(ParakeetEncoder, ChunkedLimitedUsesTheCausalFrontAndTheChunkMask) {
  NoFlash nf;
  test::Spec s;
  s.style = "chunked_limited";
  s.batch_norm = false;
  Model m(s);
  m.hp.att_context_left = 2;
  m.hp.att_context_right = 1;
  const int T = 50;
  const auto mel = mel_of(m.bank, "mel", T, s.M);
  Compute c;
  EncoderGraph g;
  build_encoder_graph(g, c.ctx, m.w, m.hp, {.n_mel_frames = T});
  ASSERT_NE(g.chunked_mask_in, nullptr);
  ASSERT_TRUE(c.run({g.output}));
  ggml_backend_tensor_set(g.mel_in, mel.data(), 0, mel.size() * sizeof(float));
  // The right context passed here must equal the att_context_right set above; the reference mask
  // below is built from the same 2 and 1.
  upload_common(g, m.hp, 1);
  ASSERT_EQ(ggml_backend_graph_compute(conformer::test::cpu_backend(), c.graph), GGML_STATUS_SUCCESS);
  const int Tq = static_cast<int>(g.output->ne[1]);
  std::vector<float> mask;
  fastconformer::fill_chunked_mask(mask, Tq, 2, 1);
  std::vector<uint8_t> allowed(mask.size());
  // The graph adds its mask to the attention scores, so a finite entry permits a pair and an
  // infinite one blocks it. The reference takes 1 and 0 instead.
  for (size_t i = 0; i < mask.size(); ++i) allowed[i] = std::isfinite(mask[i]) ? 1 : 0;
  expect_close(get(g.output), m.forward(mel, T, &allowed), 1e-4);
}

TEST(ParakeetEncoder, PaddedBatchEqualsEachSingleOverItsValidFrames) {
  NoFlash nf;
  test::Spec s;
  s.batch_norm = false;
  s.layers = 2;
  Model m(s);
  const int T[2] = {61, 37};
  std::vector<std::vector<float>> mels{mel_of(m.bank, "a", T[0], s.M), mel_of(m.bank, "b", T[1], s.M)};
  std::vector<float> packed;
  {
    std::vector<float> out(static_cast<size_t>(2) * s.M * T[0], 0.0f);
    // Every clip is laid out with the longer clip's row length of 61. Frame 36 of the second
    // clip's first bin goes to index M * 61 + 36, and frames 37 to 60 of that row stay zero as
    // padding.
    for (int b = 0; b < 2; ++b)
      for (int f = 0; f < s.M; ++f)
        for (int t = 0; t < T[b]; ++t) out[(static_cast<size_t>(b) * s.M + f) * T[0] + t] = mels[b][f * T[b] + t];
    packed = std::move(out);
  }
  Compute c;
  EncoderGraph g;
  build_encoder_graph(g, c.ctx, m.w, m.hp, {.n_mel_frames = T[0], .batch = 2, .batch_masks = true});
  ASSERT_NE(g.attn_pad_mask_in, nullptr);
  ASSERT_TRUE(c.run({g.output}));
  ggml_backend_tensor_set(g.mel_in, packed.data(), 0, packed.size() * sizeof(float));
  upload_common(g, m.hp);
  const int T_enc = static_cast<int>(g.output->ne[1]);
  // Each of the three strides maps n to (n - 1) / 2 + 1: 37 becomes 19, 10 and then 5, while the
  // longer clip's 61 becomes 31, 16 and then 8, which is T_enc.
  std::vector<int32_t> valid{T_enc, ((((T[1] - 1) / 2 + 1) - 1) / 2 + 1 - 1) / 2 + 1};
  transcribe::graph::upload_padding_mask(g.attn_pad_mask_in, valid, T_enc, 2);
  transcribe::graph::upload_valid_mask(g.conv_pad_mask_in, valid, T_enc, 2);
  const std::vector<int32_t> frames{T[0], T[1]};
  // Each subsampling stage has its own mask; stages count from 1 and the array from 0. Without
  // them, padding next to the short clip's end would leak into its last valid frames through the
  // convolutions.
  for (int st = 1; st <= 3; ++st) fill_subsampled_valid_masks(2, frames, false, g.valid_mask_in[st - 1], st);
  ASSERT_EQ(ggml_backend_graph_compute(conformer::test::cpu_backend(), c.graph), GGML_STATUS_SUCCESS);
  const auto out = get(g.output);
  for (int b = 0; b < 2; ++b) {
    SCOPED_TRACE(b);
    const ref::Vec want = m.forward(mels[b], T[b], nullptr);
    ASSERT_EQ(want.size(), static_cast<size_t>(valid[b]) * s.D);
    // Only the valid frames are compared: the second clip has 5 of 8, and what the graph leaves in
    // the other three is not checked.
    expect_close(std::vector<float>(out.begin() + static_cast<long>(b) * T_enc * s.D,
                                    out.begin() + static_cast<long>(b) * T_enc * s.D + valid[b] * s.D),
                 want, 1e-4);
  }
}

// A run counts n / hop mel frames: the centred frame after them is padding, and
// past their running length the model masks every stage. Encoding it gave one
// clip in eight an extra encoder frame and changed the last frames of others.
TEST(ParakeetEncoder, RunsEncodeTheValidFramesAsTheMaskedModelDoes) {
  NoFlash nf;
  test::ErrorLines backends_loaded;
  struct Case {
    int valid;  // n / hop
    const char* style;
  };
  // For the regular style, the padding frame after 64 would add an encoder frame, since 65 gives
  // 33, 17 and 9 instead of 8. After 70 the count is 9 either way, so that case can only differ in
  // the values.
  const Case cases[] = {{64, "regular"}, {70, "regular"}, {65, "chunked_limited"}, {69, "chunked_limited"}};
  // A failed assertion inside a lambda returns from that lambda only, so the remaining cases still
  // run.
  auto check = [](const Case& c) {
    test::Spec s;
    s.head = "ctc";
    s.batch_norm = false;
    s.layers = 2;
    s.C = 4;  // with two channels the ReLUs of these weights hide the last frames
    s.style = c.style;
    const Model m(s);
    const std::string path = test::temp_path("valid.gguf");
    ASSERT_TRUE(test::write_gguf(path, s, test::make_weights(s)));
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 1;
    transcribe_session* opened = nullptr;
    ASSERT_EQ(transcribe_open(path.c_str(), nullptr, &sp, &opened), TRANSCRIBE_STATUS_OK);
    std::remove(path.c_str());
    // Closes the session on every way out of the lambda, including a failed assertion.
    const std::unique_ptr<transcribe_session, decltype(&transcribe_close)> session(opened, &transcribe_close);
    auto* ps = dynamic_cast<ParakeetSession*>(opened);
    ASSERT_NE(ps, nullptr);
    auto noise = [](int32_t n) {
      std::vector<float> pcm(static_cast<size_t>(n));
      test::Lcg rng{static_cast<uint32_t>(n)};
      for (float& v : pcm) v = 0.3f * static_cast<float>(rng.next());
      return pcm;
    };
    // The 37 extra samples are less than one hop of 160, so n / hop is exactly c.valid. For 64
    // frames the longer clip has 13240 samples, which is 82 whole hops.
    const int32_t n[2] = {c.valid * 160 + 37, c.valid * 160 + 3000};
    const std::vector<float> pcm = noise(n[0]), longer = noise(n[1]);

    std::vector<float> mel;
    int32_t M = 0, T = 0;
    const auto& model = static_cast<const ParakeetModel&>(*ps->model);
    ASSERT_EQ(model.frontend->compute(pcm.data(), pcm.size(), mel, M, T, 1), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(T, c.valid + 1);
    // The reference gets all T frames, the padding one included, together with the valid count, so
    // it masks that frame instead of never seeing it.
    const ref::Vec want = m.forward(mel, T, nullptr, c.valid);
    int valid_enc = c.valid;
    for (int i = 0; i < 3; ++i) valid_enc = ref::strided_length(valid_enc, s.style == "chunked_limited");

    ASSERT_EQ(transcribe_run(opened, pcm.data(), n[0], nullptr), TRANSCRIBE_STATUS_OK);
    // Copied because the batch runs below write their own result to enc_host.
    const std::vector<float> single = ps->enc_host;
    ASSERT_EQ(single.size(), static_cast<size_t>(valid_enc) * s.D);
    expect_close(single, want, 1e-4);

    const float* both[2] = {pcm.data(), longer.data()};
    ASSERT_EQ(transcribe_run_batch(opened, both, n, 1, nullptr), TRANSCRIBE_STATUS_OK);
    // A batch of one must reproduce the single run exactly, not just within a tolerance.
    EXPECT_EQ(ps->enc_host, single);
    // Padded behind a longer utterance, the masks give the same frames.
    ASSERT_EQ(transcribe_run_batch(opened, both, n, 2, nullptr), TRANSCRIBE_STATUS_OK);
    // Both clips take the same space in enc_host, set by the longer one. The short clip comes
    // first, so its frames start at offset 0, and `per` being larger than the single result shows
    // that it really was padded.
    const size_t per = ps->enc_host.size() / 2;
    ASSERT_GT(per, single.size());
    expect_close(std::vector<float>(ps->enc_host.begin(), ps->enc_host.begin() + static_cast<long>(single.size())),
                 want, 1e-4);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.valid << " frames, " << c.style);
    check(c);
  }
}

TEST(ParakeetEncoder, RefusedShapesLogAndLeaveNoGraph) {
  test::Spec s;
  Model m(s);
  for (const int mels : {0, 84}) {
    // Only the mel count changes and the bound weights stay as they were, so the refusal comes
    // from this value. A null g.graph is how a caller learns of it, and the input must not be left
    // set either.
    m.hp.num_mels = mels;
    Compute c;
    EncoderGraph g;
    build_encoder_graph(g, c.ctx, m.w, m.hp, {.n_mel_frames = 20});
    EXPECT_EQ(g.graph, nullptr);
    EXPECT_EQ(g.mel_in, nullptr);
  }
}

}  // namespace
}  // namespace transcribe::parakeet
