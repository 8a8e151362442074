// A tiny streaming Moonshine network for tests: seeded weights, the GGUF
// writer, a plain double-precision forward pass, and a spelling model whose
// decoder emits a chosen token chain whatever the audio.
#pragma once

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/moonshine_tiny.hpp"

namespace transcribe::moonshine_streaming::test {

using moonshine::test::Vec;
using moonshine::test::WeightMap;
using whisper::test::layer_name;

// windows holds a left and a right width for each encoder layer, so it needs 2 * Le entries. The
// left width counts the current frame: 3, 2 sees two frames back and one ahead, 3, 1 two back and
// none ahead. Without proj the adapter's De-wide frames go straight to the decoder, so De and Dd
// must then be equal.
struct Spec {
  int32_t De = 16, He = 2, hde = 8, Fe = 32, F = 80, Le = 2;
  int32_t Dd = 16, Hd = 2, Fd = 12, V = 12, Ld = 2, P = 64;
  std::vector<int32_t> windows{3, 2, 3, 1};  // left context 4 frames, right context 1
  float rot = 0.8f;
  int32_t pad = 0;
  bool proj = false;
};

constexpr int32_t kBos = moonshine::test::kBos, kEos = moonshine::test::kEos, kHello = moonshine::test::kHello,
                  kWorld = moonshine::test::kWorld;

// All tensors draw from one generator in the order of the calls, so adding, moving or resizing one
// changes the values of those after it. Turning on proj therefore also changes the decoder's
// weights.
inline WeightMap make_weights(const Spec& s, uint32_t seed = 13) {
  using moonshine::test::put;
  WeightMap m;
  whisper::test::Lcg rng{seed};
  // The attention width comes from the head width, not from De; the two agree by default, 2 * 8 =
  // 16.
  const int64_t De = s.De, A = int64_t{s.He} * s.hde, Dd = s.Dd;
  put(m, rng, "enc.embedder.comp.log_k", {1}, 0.2);
  put(m, rng, "enc.embedder.linear.weight", {s.F, De}, 0.3);
  // Shapes list the fastest-varying dimension first: kernel, input channels, output channels. The
  // reference convolution indexes the flat data the same way.
  put(m, rng, "enc.embedder.conv1.weight", {5, De, 2 * De}, 0.2);
  put(m, rng, "enc.embedder.conv1.bias", {2 * De}, 0.1);
  put(m, rng, "enc.embedder.conv2.weight", {5, 2 * De, De}, 0.15);
  put(m, rng, "enc.embedder.conv2.bias", {De}, 0.1);
  put(m, rng, "enc.final_norm.weight", {De}, 0.1, 1.0);
  moonshine::test::put_encoder_layers(m, rng, s.Le, De, A, s.Fe);
  put(m, rng, "adapter.pos_emb.weight", {De, s.P}, 0.3);
  if (s.proj) put(m, rng, "adapter.proj.weight", {De, Dd}, 0.3);
  put(m, rng, "dec.token_embd.weight", {Dd, s.V}, 0.5);
  put(m, rng, "dec.final_norm.weight", {Dd}, 0.1, 1.0);
  put(m, rng, "dec.lm_head.weight", {Dd, s.V}, 0.5);
  moonshine::test::put_decoder_layers(m, rng, s.Ld, Dd, s.Fd);
  return m;
}

inline void set_metadata(gguf_context* g, const Spec& s) {
  // The values fill EncDecKeys by position, so their order must follow its fields. The head widths
  // are written out here: hde for the encoder and Dd / Hd = 8 for the decoder.
  moonshine::test::set_encdec_keys(
      g, {"moonshine_streaming", s.Le, s.De, s.He, s.hde, s.Fe, s.Ld, s.Dd, s.Hd, s.Dd / s.Hd, s.Fd, s.V, s.P, s.rot, s.pad});
  // 5 ms at 16 kHz is 80 samples, the default F.
  gguf_set_val_f32(g, "stt.moonshine_streaming.encoder.frame_ms", 5.0f);
  gguf_set_val_u32(g, "stt.moonshine_streaming.encoder.frame_len", static_cast<uint32_t>(s.F));
  gguf_set_arr_data(g, "stt.moonshine_streaming.encoder.sliding_windows", GGUF_TYPE_UINT32, s.windows.data(),
                    s.windows.size());
  if (s.proj) gguf_set_val_bool(g, "stt.moonshine_streaming.adapter_has_proj", true);
}

inline bool write_gguf(const std::string& path, const Spec& s, const WeightMap& weights,
                       const std::function<void(gguf_context*)>& edit = {}) {
  return moonshine::test::write_file(
      path,
      [&](gguf_context* g) {
        set_metadata(g, s);
        // Runs after the regular keys are set, so it can replace them; an empty function is
        // skipped because calling one would throw.
        if (edit) edit(g);
      },
      weights);
}

// The decoder half as the plain Moonshine reference sees it.
inline moonshine::test::Spec decoder_spec(const Spec& s) {
  // Fields left out keep their defaults, which does no harm because the reference decoder reads
  // only the six set here.
  return {.D = s.Dd, .H = s.Hd, .Fd = s.Fd, .V = s.V, .Ld = s.Ld, .rot = s.rot};
}

// The spelling model: the decoder adds nothing to the token embedding (one-hot),
// and the output head reads token t as next(t).
inline WeightMap spelling_weights(const Spec& s, const std::map<int32_t, int32_t>& next) {
  WeightMap w = make_weights(s);
  for (auto& [name, t] : w) {
    if (name.rfind("dec.blocks.", 0) != 0) continue;
    // With the output projections and the feed-forward at zero, each residual step adds nothing
    // and the embedding reaches the final norm unchanged. The second pattern also hits
    // norm_ffn.weight, which has no effect once fc2 is zero.
    if (name.find("attn.out.") != std::string::npos || name.find("ffn.") != std::string::npos)
      std::fill(t.data.begin(), t.data.end(), 0.0f);
  }
  auto& E = w["dec.token_embd.weight"].data;
  std::fill(E.begin(), E.end(), 0.0f);
  // Row v gets its one in column v, so V must not exceed Dd.
  for (int32_t v = 0; v < s.V; ++v) E[static_cast<size_t>(v) * s.Dd + v] = 1.0f;
  std::fill(w["dec.final_norm.weight"].data.begin(), w["dec.final_norm.weight"].data.end(), 1.0f);
  auto& head = w["dec.lm_head.weight"].data;
  std::fill(head.begin(), head.end(), 0.0f);
  // Row n of the head reads entry t. For 1 -> 3 that is head[3 * 16 + 1] = head[49]. Normalising a
  // one-hot row of width 16 gives about 3.87 at the token's entry and -0.26 elsewhere, so row 3
  // wins after token 1, while the rows of other links go negative and unlinked rows stay at 0.
  for (const auto& [t, n] : next) head[static_cast<size_t>(n) * s.Dd + t] = 1.0f;
  return w;
}

// ---- reference forward pass ----

// The embedder's two convolution outputs, frame-major: [N1][2De] and [T][De].
struct EmbedderStages {
  Vec conv1, conv2;
};

// Encoder output [T][De] of n samples (a multiple of F).
inline Vec ref_encoder(const WeightMap& w, const Spec& s, const std::vector<float>& pcm,
                       EmbedderStages* stages = nullptr) {
  using namespace moonshine::test;
  // Integer division drops samples after the last whole frame.
  const int64_t F = s.F, N = static_cast<int64_t>(pcm.size()) / F, De = s.De;
  Vec z(static_cast<size_t>(N * F));
  // The weight stores the logarithm of the gain, so k is positive whatever its value.
  const double k = std::exp(static_cast<double>(at(w, "enc.embedder.comp.log_k")[0]));
  for (int64_t f = 0; f < N; ++f) {
    double mean = 0, var = 0;
    for (int64_t i = 0; i < F; ++i) mean += pcm[static_cast<size_t>(f * F + i)];
    mean /= F;
    for (int64_t i = 0; i < F; ++i) var += (pcm[static_cast<size_t>(f * F + i)] - mean) * (pcm[static_cast<size_t>(f * F + i)] - mean);
    var /= F;
    for (int64_t i = 0; i < F; ++i) {
      // Each frame is normalised by its own mean and variance, so it does not depend on its
      // neighbours. The 1e-6 keeps a constant frame from dividing by zero; such a frame becomes
      // all zeros.
      const double y = k * (pcm[static_cast<size_t>(f * F + i)] - mean) / std::sqrt(var + 1e-6);
      // This is asinh(y) written out, which compresses large samples and keeps their sign.
      z[static_cast<size_t>(f * F + i)] = std::log(y + std::sqrt(y * y + 1));
    }
  }
  Vec x = mat(at(w, "enc.embedder.linear.weight"), z, F, De);  // [N][De]
  for (double& e : x) e = silu(e);
  // Causal stride-2 convolution over frame-major [T][C_in].
  auto conv = [](const Vec& in, int64_t T, int64_t Ci, const std::vector<float>& W, const std::vector<float>& b, int64_t Co) {
    // Half of T rounded up, so an odd last frame still yields an output.
    const int64_t To = (T + 1) / 2;
    Vec out(static_cast<size_t>(To * Co));
    for (int64_t t = 0; t < To; ++t)
      for (int64_t co = 0; co < Co; ++co) {
        double acc = b[static_cast<size_t>(co)];
        for (int64_t kk = 0; kk < 5; ++kk) {
          // The last tap falls on frame 2t, so no output looks ahead. Taps before the start count
          // as zeros: output 0 sees only frame 0, output 1 sees frames 0 to 2.
          const int64_t src = 2 * t + kk - 4;
          if (src < 0 || src >= T) continue;
          for (int64_t ci = 0; ci < Ci; ++ci) acc += W[static_cast<size_t>((co * Ci + ci) * 5 + kk)] * in[static_cast<size_t>(src * Ci + ci)];
        }
        out[static_cast<size_t>(t * Co + co)] = acc;
      }
    return out;
  };
  Vec c1 = conv(x, N, De, at(w, "enc.embedder.conv1.weight"), at(w, "enc.embedder.conv1.bias"), 2 * De);
  for (double& e : c1) e = silu(e);
  // These must match the counts conv works out itself: 7 frames give N1 = 4 and T = 2.
  const int64_t N1 = (N + 1) / 2, T = (N1 + 1) / 2;
  Vec h = conv(c1, N1, 2 * De, at(w, "enc.embedder.conv2.weight"), at(w, "enc.embedder.conv2.bias"), De);
  // conv1 is stored after its SiLU; conv2 has no activation, here or in the layers' input.
  if (stages != nullptr) *stages = {c1, h};
  const int32_t A = s.He * s.hde;
  for (int l = 0; l < s.Le; ++l) {
    const std::string p = layer_name("enc.blocks.%d.", l);
    const int64_t a = s.windows[static_cast<size_t>(2 * l)], b = s.windows[static_cast<size_t>(2 * l + 1)];
    Vec n = layer_norm(h, De, at(w, p + "norm_attn.weight"));
    Vec q = mat(at(w, p + "attn.q.weight"), n, De, A), kk = mat(at(w, p + "attn.k.weight"), n, De, A);
    Vec v = mat(at(w, p + "attn.v.weight"), n, De, A);
    // Windowed attention, per query frame.
    Vec att(static_cast<size_t>(T * A), 0.0);
    for (int64_t i = 0; i < T; ++i)
      for (int32_t hh = 0; hh < s.He; ++hh) {
        std::vector<double> sc;
        std::vector<int64_t> js;
        double mx = -1e300;
        for (int64_t j = 0; j < T; ++j) {
          // With a = 3 and b = 2, frame 5 sees frames 3, 4, 5 and 6. The left width must be at
          // least 1 so that a frame sees itself and the softmax has something to sum.
          const bool seen = j <= i ? i - j < a : j - i < b;
          if (!seen) continue;
          double acc = 0;
          for (int32_t e = 0; e < s.hde; ++e) acc += q[i * A + hh * s.hde + e] * kk[j * A + hh * s.hde + e];
          sc.push_back(acc / std::sqrt(static_cast<double>(s.hde)));
          js.push_back(j);
          mx = std::max(mx, sc.back());
        }
        double sum = 0;
        // Subtracting the maximum makes the largest term exp(0) = 1, so nothing overflows and the
        // sum is at least 1.
        for (double& e : sc) sum += (e = std::exp(e - mx));
        for (size_t r = 0; r < js.size(); ++r)
          for (int32_t e = 0; e < s.hde; ++e) att[i * A + hh * s.hde + e] += sc[r] / sum * v[js[r] * A + hh * s.hde + e];
      }
    add_to(h, mat(at(w, p + "attn.out.weight"), att, A, De));
    add_encoder_ffn(h, w, p, De, s.Fe);
  }
  return layer_norm(h, De, at(w, "enc.final_norm.weight"));
}

// Adapted frames [T][Dd] at positions offset.. of the table.
inline Vec ref_adapter(const WeightMap& w, const Spec& s, const Vec& enc, int64_t offset) {
  Vec x = enc;
  const auto& pos = moonshine::test::at(w, "adapter.pos_emb.weight");
  const int64_t T = static_cast<int64_t>(enc.size()) / s.De;
  for (int64_t t = 0; t < T; ++t)
    for (int32_t d = 0; d < s.De; ++d) x[static_cast<size_t>(t * s.De + d)] += pos[static_cast<size_t>((offset + t) * s.De + d)];
  if (s.proj) return moonshine::test::mat(moonshine::test::at(w, "adapter.proj.weight"), x, s.De, s.Dd);
  return x;
}

inline Vec ref_decoder(const WeightMap& w, const Spec& s, const Vec& adapted, const std::vector<int32_t>& tokens) {
  // The output head is a table of its own here, not the token embedding, so its name is passed
  // explicitly.
  return moonshine::test::ref_decoder(w, decoder_spec(s), adapted, tokens, "dec.lm_head.weight");
}

}  // namespace transcribe::moonshine_streaming::test
