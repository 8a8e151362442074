// The MOSS adaptor and decoder graphs against a plain forward pass in doubles.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "moss/model.hpp"
#include "moss/prompt.hpp"
#include "moss_tiny.hpp"

namespace transcribe::moss::test {
namespace {

using Vec = std::vector<double>;

// y = W x for a ggml [in, out] weight.
Vec mul(const Weight& w, const Vec& x) {
  const int64_t in = w.ne[0], out = w.ne[1];
  Vec y(static_cast<size_t>(out), 0.0);
  for (int64_t o = 0; o < out; ++o)
    for (int64_t i = 0; i < in; ++i) y[static_cast<size_t>(o)] += w.data[static_cast<size_t>(o * in + i)] * x[static_cast<size_t>(i)];
  return y;
}

Vec add(Vec a, const Weight& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] += b.data[i];
  return a;
}

// RMS norm of x[off, off + n) times w.
void rms(Vec& x, const Weight& w, double eps, size_t off, size_t n) {
  double ss = 0;
  for (size_t i = 0; i < n; ++i) ss += x[off + i] * x[off + i];
  const double r = 1.0 / std::sqrt(ss / static_cast<double>(n) + eps);
  for (size_t i = 0; i < n; ++i) x[off + i] *= r * w.data[i];
}

// NeoX rotation of one head.
void rotate(Vec& x, size_t off, int hd, int pos, double theta) {
  for (int i = 0; i < hd / 2; ++i) {
    const double a = pos * std::pow(theta, -2.0 * i / hd);
    const double x0 = x[off + i], x1 = x[off + i + hd / 2];
    x[off + i] = x0 * std::cos(a) - x1 * std::sin(a);
    x[off + i + hd / 2] = x0 * std::sin(a) + x1 * std::cos(a);
  }
}

void expect_close(const std::vector<float>& got, const Vec& want) {
  ASSERT_EQ(got.size(), want.size());
  double scale = 0;
  for (double v : want) scale = std::max(scale, std::abs(v));
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4 * scale) << i;
}

// Last-row logits of the one-layer decoder over the given input rows.
Vec reference_logits(const WeightMap& w, std::vector<Vec> x) {
  const double eps = 1e-6, theta = 1000000.0;
  const std::string p = "dec.blocks.0.";
  const size_t T = x.size();
  std::vector<Vec> q(T), k(T), v(T);
  for (size_t t = 0; t < T; ++t) {
    Vec h = x[t];
    rms(h, w.at(p + "norm_attn.weight"), eps, 0, h.size());
    q[t] = mul(w.at(p + "attn.q.weight"), h);
    k[t] = mul(w.at(p + "attn.k.weight"), h);
    v[t] = mul(w.at(p + "attn.v.weight"), h);
    for (int hh = 0; hh < 2; ++hh) {
      rms(q[t], w.at(p + "attn.q_norm.weight"), eps, static_cast<size_t>(hh * hd), hd);
      rotate(q[t], static_cast<size_t>(hh * hd), hd, static_cast<int>(t), theta);
    }
    rms(k[t], w.at(p + "attn.k_norm.weight"), eps, 0, hd);
    rotate(k[t], 0, hd, static_cast<int>(t), theta);
  }
  for (size_t t = 0; t < T; ++t) {
    Vec a(static_cast<size_t>(2 * hd), 0.0);
    for (int hh = 0; hh < 2; ++hh) {
      Vec sc(t + 1);
      double mx = -1e300, sum = 0;
      for (size_t j = 0; j <= t; ++j) {
        double d = 0;
        for (int i = 0; i < hd; ++i) d += q[t][static_cast<size_t>(hh * hd + i)] * k[j][static_cast<size_t>(i)];
        sc[j] = d / std::sqrt(static_cast<double>(hd));
        mx = std::max(mx, sc[j]);
      }
      for (double& e : sc) sum += (e = std::exp(e - mx));
      for (size_t j = 0; j <= t; ++j)
        for (int i = 0; i < hd; ++i) a[static_cast<size_t>(hh * hd + i)] += sc[j] / sum * v[j][static_cast<size_t>(i)];
    }
    const Vec o = mul(w.at(p + "attn.o.weight"), a);
    for (size_t i = 0; i < o.size(); ++i) x[t][i] += o[i];
  }
  Vec h = x.back();
  rms(h, w.at(p + "norm_ffn.weight"), eps, 0, h.size());
  Vec g = mul(w.at(p + "ffn.gate.weight"), h);
  const Vec u = mul(w.at(p + "ffn.up.weight"), h);
  for (size_t i = 0; i < g.size(); ++i) g[i] = g[i] / (1.0 + std::exp(-g[i])) * u[i];
  const Vec d = mul(w.at(p + "ffn.down.weight"), g);
  Vec y = x.back();
  for (size_t i = 0; i < y.size(); ++i) y[i] += d[i];
  rms(y, w.at("dec.output_norm.weight"), eps, 0, y.size());
  return mul(w.at("dec.token_embd.weight"), y);
}

struct Cpu {
  ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ~Cpu() { ggml_backend_free(backend); }
};

TEST(MossGraphs, AdaptorMatchesReference) {
  const WeightMap w = make_weights(13);
  Engine e("moss_graph_adaptor", keys(), w);
  ASSERT_NE(e.model, nullptr);
  const auto& m = *static_cast<const MossModel*>(e.model);
  const int32_t T_trim = 6;
  Lcg rng{5};
  std::vector<float> in(static_cast<size_t>(T_trim * D));
  for (float& v : in) v = static_cast<float>(rng.next());
  Cpu cpu;
  moonshine::GraphCtx ctx;
  ASSERT_TRUE(moonshine::reset_graph_ctx(ctx, 4u << 20));
  const AdaptorGraph g = build_adaptor_graph(ctx.ctx, m.weights, m.hparams, T_trim);
  ASSERT_NE(g.graph, nullptr);
  ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu.backend));
  ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, g.graph));
  ggml_backend_tensor_set(g.input, in.data(), 0, in.size() * sizeof(float));
  ASSERT_EQ(ggml_backend_graph_compute(cpu.backend, g.graph), GGML_STATUS_SUCCESS);
  std::vector<float> got(static_cast<size_t>(g.T_out * H));
  ggml_backend_tensor_get(g.output, got.data(), 0, got.size() * sizeof(float));
  ggml_gallocr_free(alloc);
  moonshine::free_graph_ctx(ctx);
  Vec want;
  for (int32_t r = 0; r < g.T_out; ++r) {
    Vec x(in.begin() + r * 2 * D, in.begin() + (r + 1) * 2 * D);
    x = add(mul(w.at("adaptor.fc1.weight"), x), w.at("adaptor.fc1.bias"));
    for (double& v : x) v = v / (1.0 + std::exp(-v));
    x = add(mul(w.at("adaptor.fc2.weight"), x), w.at("adaptor.fc2.bias"));
    double mean = 0, var = 0;
    for (double v : x) mean += v / static_cast<double>(H);
    for (double v : x) var += (v - mean) * (v - mean) / static_cast<double>(H);
    for (size_t i = 0; i < x.size(); ++i)
      want.push_back((x[i] - mean) / std::sqrt(var + 1e-6) * w.at("adaptor.norm_out.weight").data[i] +
                     w.at("adaptor.norm_out.bias").data[i]);
  }
  expect_close(got, want);
}

// Audio rows stand at scattered prompt positions; every other row is its token's embedding.
TEST(MossGraphs, DecoderChunksMatchReference) {
  const WeightMap w = make_weights(17);
  Engine e("moss_graph_decoder", keys(), w);
  ASSERT_NE(e.model, nullptr);
  const auto& m = *static_cast<const MossModel*>(e.model);
  const std::vector<int32_t> prompt = {kP1, kP2, kAudio, kAudio, 3, kAudio, kS1};
  const std::vector<int32_t> positions = {2, 3, 5};
  const auto T = static_cast<int32_t>(prompt.size());
  Lcg rng{7};
  std::vector<float> audio(positions.size() * H);
  for (float& v : audio) v = static_cast<float>(rng.next());
  std::vector<float> dense, keep;
  build_audio_injection(H, T, audio, positions, dense, keep);
  std::vector<Vec> rows;
  for (int32_t t = 0; t < T; ++t) {
    Vec r(H);
    for (int i = 0; i < H; ++i)
      r[static_cast<size_t>(i)] = keep[static_cast<size_t>(t)] == 0.0f
                                      ? dense[static_cast<size_t>(t * H + i)]
                                      : w.at("dec.token_embd.weight").data[static_cast<size_t>(prompt[static_cast<size_t>(t)] * H + i)];
    rows.push_back(r);
  }
  const Vec want = reference_logits(w, rows);
  Cpu cpu;
  for (bool flash : {true, false})
    for (int32_t chunk : {T, 3}) {
      SCOPED_TRACE(std::string(flash ? "flash" : "soft-max") + " chunk " + std::to_string(chunk));
      causal_lm::KvCache kv;
      ASSERT_TRUE(causal_lm::kv_init(kv, cpu.backend, 64, 1, hd, 1, 0));
      std::vector<float> got;
      for (int32_t start = 0; start < T; start += chunk) {
        const int32_t len = std::min(chunk, T - start), n_kv = start + len;
        const bool last = n_kv == T;
        moonshine::GraphCtx ctx;
        ASSERT_TRUE(moonshine::reset_graph_ctx(ctx, 16u << 20));
        const ChunkGraph g = build_decoder_chunk_graph(ctx.ctx, m, kv, len, n_kv, flash, last);
        ASSERT_NE(g.graph, nullptr);
        ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu.backend));
        ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, g.graph));
        std::vector<int32_t> pos(static_cast<size_t>(len));
        std::vector<int64_t> rws(static_cast<size_t>(len));
        for (int32_t i = 0; i < len; ++i) pos[static_cast<size_t>(i)] = start + i, rws[static_cast<size_t>(i)] = start + i;
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(len * n_kv));
        causal_lm::build_prefill_mask(mask.data(), n_kv, len, start);
        ggml_backend_tensor_set(g.input_ids, prompt.data() + start, 0, static_cast<size_t>(len) * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio_dense, dense.data() + static_cast<size_t>(start * H), 0,
                                static_cast<size_t>(len * H) * sizeof(float));
        ggml_backend_tensor_set(g.keep_mask, keep.data() + start, 0, static_cast<size_t>(len) * sizeof(float));
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, rws.data(), 0, rws.size() * sizeof(int64_t));
        ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        ASSERT_EQ(ggml_backend_graph_compute(cpu.backend, g.graph), GGML_STATUS_SUCCESS);
        if (last) {
          got.resize(static_cast<size_t>(V));
          ggml_backend_tensor_get(g.logits, got.data(), 0, got.size() * sizeof(float));
        }
        ggml_gallocr_free(alloc);
        moonshine::free_graph_ctx(ctx);
      }
      causal_lm::kv_free(kv);
      expect_close(got, want);
    }
}

}  // namespace
}  // namespace transcribe::moss::test
