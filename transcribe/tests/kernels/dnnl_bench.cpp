// oneDNN's matmul against OpenBLAS sgemm at one thread, on the tiles the
// products of kernels/blas_product.cpp cut (product_tiles.hpp) at the shapes of
// Whisper small's encoder (D 768, FFN 3072, 12 heads of 64, 1500 frames) and
// Parakeet CTC 0.6B's (D 1024, FFN 4096, 8 heads of 128, 100-750 frames), and
// Whisper small's whole F16 encoder on 30 s of features through either library,
// in the same run, alternating rounds.
//
// Prints per shape:
//   dnnl.<site>.dnnl_over_openblas   time through oneDNN / time through OpenBLAS
//   dnnl.<site>.gflops_{dnnl,openblas}
// and, given whisper-small-f16.gguf (YORL_KERNELS_MODELS or the real-speech
// model cache), dnnl.whisper_small_f16_encoder.t1.dnnl_over_openblas. The
// process's thread count is printed before and after: oneDNN starts none.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "blocks/whisper_encoder/encoder.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "kernels/blas_product.hpp"
#include "kernels/model_files.hpp"
#include "kernels/product_tiles.hpp"
#include "paired.hpp"
#include "platform/blas.hpp"
#include "platform/dnnl.hpp"
#include "transcribe.h"
#include "whisper/model.hpp"

namespace {

using transcribe::graph::Tiles;
using transcribe::graph::tiles_of;

int process_threads() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

std::vector<float> noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (float& x : v) x = d(gen);
  return v;
}

using Gemm = std::function<void(bool trans_b, int32_t m, int32_t n, int32_t k, float alpha, const float* a, int32_t lda,
                                const float* b, int32_t ldb, float beta, float* c, int32_t ldc)>;

const Gemm kDnnl = [](bool tb, int32_t m, int32_t n, int32_t k, float alpha, const float* a, int32_t lda,
                      const float* b, int32_t ldb, float beta, float* c, int32_t ldc) {
  if (!transcribe::platform::dnnl_sgemm_row_major(false, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc)) std::abort();
};
const Gemm kOpenblas = [](bool tb, int32_t m, int32_t n, int32_t k, float alpha, const float* a, int32_t lda,
                          const float* b, int32_t ldb, float beta, float* c, int32_t ldc) {
  transcribe::platform::sgemm_row_major(false, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
};

// A product as blas_linear computes it: x [T x K] times the weight's rows
// [N x K], tile by tile (the batch of a batched left operand one after another).
struct Weight {
  const char* site;
  int64_t K, N, T, batches = 1;
};

// Attention as blas_attention computes it, a block of 128 query rows at a time:
// the scores (with a bias added in place where there is one), then the values.
struct Attention {
  const char* site;
  int64_t hd, H, T;
  bool bias;
};

void report(const std::string& site, double flops, const std::vector<double>& dnnl_s,
            const std::vector<double>& openblas_s) {
  std::vector<double> ratio, g_dnnl, g_openblas;
  for (size_t i = 0; i < dnnl_s.size(); ++i) {
    ratio.push_back(dnnl_s[i] / openblas_s[i]);
    g_dnnl.push_back(flops / dnnl_s[i] * 1e-9);
    g_openblas.push_back(flops / openblas_s[i] * 1e-9);
  }
  yorl::bench::print_ratio("dnnl." + site + ".dnnl_over_openblas", ratio, 1.0);
  yorl::bench::print_value("dnnl." + site + ".gflops_dnnl", g_dnnl, "GFLOP/s", 0.0);
  yorl::bench::print_value("dnnl." + site + ".gflops_openblas", g_openblas, "GFLOP/s", 0.0);
}

// Each library timed once per round, which goes first alternating; a round's
// time is the best of enough repeats to last some 50 ms.
void paired_rounds(const std::string& site, double flops, const std::function<void(const Gemm&)>& pass) {
  pass(kDnnl);  // first runs: the products made, pages touched
  pass(kOpenblas);
  const double once = yorl::bench::seconds_of([&] { pass(kOpenblas); });
  const int repeats = std::max(1, static_cast<int>(0.05 / std::max(once, 1e-6)));
  std::vector<double> dnnl_s, openblas_s;
  for (int r = 0; r < yorl::bench::rounds(9); ++r) {
    for (int side = 0; side < 2; ++side) {
      const bool dnnl = (side == 0) == (r % 2 == 0);
      double best = 1e30;
      for (int i = 0; i < repeats; ++i)
        best = std::min(best, yorl::bench::seconds_of([&] { pass(dnnl ? kDnnl : kOpenblas); }));
      (dnnl ? dnnl_s : openblas_s).push_back(best);
    }
  }
  report(site, flops, dnnl_s, openblas_s);
}

void bench_weight(const Weight& p) {
  const std::vector<float> w = noise(static_cast<size_t>(p.N * p.K * p.batches), 1);
  const std::vector<float> x = noise(static_cast<size_t>(p.T * p.K * p.batches), 2);
  std::vector<float> y(static_cast<size_t>(p.T * p.N * p.batches));
  const Tiles t = tiles_of(p.T, p.N, p.batches);
  const auto pass = [&](const Gemm& gemm) {
    for (int64_t u = 0; u < t.count(); ++u) {
      const int64_t ct = u / (t.row_tiles * t.batches), batch = u / t.row_tiles % t.batches, rt = u % t.row_tiles;
      const int64_t n0 = ct * t.cols, cols = std::min(t.cols, p.N - n0);
      const int64_t t0 = rt * t.rows, rows = std::min(t.rows, p.T - t0);
      gemm(true, static_cast<int32_t>(rows), static_cast<int32_t>(cols), static_cast<int32_t>(p.K), 1.0f,
           x.data() + (batch * p.T + t0) * p.K, static_cast<int32_t>(p.K), w.data() + (batch * p.N + n0) * p.K,
           static_cast<int32_t>(p.K), 0.0f, y.data() + (batch * p.T + t0) * p.N + n0, static_cast<int32_t>(p.N));
    }
  };
  std::printf("# %s: K %lld, N %lld, T %lld, batch %lld: tiles of %lld rows x %lld features\n", p.site,
              static_cast<long long>(p.K), static_cast<long long>(p.N), static_cast<long long>(p.T),
              static_cast<long long>(p.batches), static_cast<long long>(t.rows), static_cast<long long>(t.cols));
  paired_rounds(p.site, 2.0 * p.K * p.N * p.T * p.batches, pass);
}

// The scores' and the values' products of every block, timed apart.
void bench_attention(const Attention& p) {
  constexpr int64_t kBlock = 128;
  const int64_t ld = p.hd * p.H;  // heads side by side in each row
  const std::vector<float> q = noise(static_cast<size_t>(p.T * ld), 3), k = noise(static_cast<size_t>(p.T * ld), 4),
                           v = noise(static_cast<size_t>(p.T * ld), 5);
  const std::vector<float> bias = noise(static_cast<size_t>(kBlock * p.T), 6);
  std::vector<float> scores(static_cast<size_t>(kBlock * p.T)), out(static_cast<size_t>(p.T * ld));
  const float scale = 0.125f;
  const int64_t blocks = (p.T + kBlock - 1) / kBlock;
  const auto scores_pass = [&](const Gemm& gemm) {
    for (int64_t h = 0; h < p.H; ++h)
      for (int64_t b = 0; b < blocks; ++b) {
        const int64_t t0 = b * kBlock, rows = std::min(kBlock, p.T - t0);
        if (p.bias) std::copy(bias.begin(), bias.begin() + rows * p.T, scores.begin());
        gemm(true, static_cast<int32_t>(rows), static_cast<int32_t>(p.T), static_cast<int32_t>(p.hd), scale,
             q.data() + t0 * ld + h * p.hd, static_cast<int32_t>(ld), k.data() + h * p.hd, static_cast<int32_t>(ld),
             p.bias ? 1.0f : 0.0f, scores.data(), static_cast<int32_t>(p.T));
      }
  };
  const auto values_pass = [&](const Gemm& gemm) {
    for (int64_t h = 0; h < p.H; ++h)
      for (int64_t b = 0; b < blocks; ++b) {
        const int64_t t0 = b * kBlock, rows = std::min(kBlock, p.T - t0);
        gemm(false, static_cast<int32_t>(rows), static_cast<int32_t>(p.hd), static_cast<int32_t>(p.T), 1.0f,
             scores.data(), static_cast<int32_t>(p.T), v.data() + h * p.hd, static_cast<int32_t>(ld), 0.0f,
             out.data() + t0 * ld + h * p.hd, static_cast<int32_t>(ld));
      }
  };
  std::printf("# %s: %lld heads of %lld, %lld rows%s\n", p.site, static_cast<long long>(p.H),
              static_cast<long long>(p.hd), static_cast<long long>(p.T), p.bias ? ", bias" : "");
  const double flops = 2.0 * p.T * p.T * p.hd * p.H;
  paired_rounds(std::string(p.site) + ".scores", flops, scores_pass);
  paired_rounds(std::string(p.site) + ".values", flops, values_pass);
}

// Whisper small's encoder on 30 s of features, at one thread, its products
// through OpenBLAS (the baseline) and through oneDNN.
bool bench_encoder(const transcribe::whisper::WhisperModel& wm) {
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(ggml_backend_reg_get_proc_address(
      ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu)), "ggml_backend_set_n_threads"));
  set_threads(cpu, 1);
  bool ok = false;
  {
    ggml_init_params ip{65536 * ggml_tensor_overhead() + ggml_graph_overhead_custom(65536, false), nullptr, true};
    ggml_context_ptr ctx(ggml_init(ip));
    transcribe::whisper_encoder::EncoderGraph g;
    transcribe::whisper_encoder::build_encoder_graph(g, ctx.get(), wm.weights, wm.hparams, 3000, true, true);
    ggml_gallocr_ptr alloc(ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu)));
    if (g.input != nullptr && g.graph != nullptr && ggml_gallocr_alloc_graph(alloc.get(), g.graph)) {
      const std::vector<float> in = noise(static_cast<size_t>(ggml_nelements(g.input)), 7);
      ggml_backend_tensor_set(g.input, in.data(), 0, ggml_nbytes(g.input));
      ok = true;
      const auto compute = [&](bool openblas) {
        transcribe::graph::force_openblas_products(openblas);
        ok = ok && ggml_backend_graph_compute(cpu, g.graph) == GGML_STATUS_SUCCESS;
        transcribe::graph::force_openblas_products(false);
      };
      compute(false);
      compute(true);
      const std::vector<double> r =
          yorl::bench::paired_ratios(yorl::bench::rounds(5), [&] { compute(true); }, [&] { compute(false); });
      if (ok) yorl::bench::print_ratio("dnnl.whisper_small_f16_encoder.t1.dnnl_over_openblas", r, 1.0);
    }
  }
  ggml_backend_free(cpu);
  return ok;
}

}  // namespace

int main() {
  transcribe_init_backends(YORL_BIN_DIR);
  std::printf("# oneDNN on %s, OpenBLAS on %s\n", transcribe::platform::dnnl_isa_name(),
              transcribe::platform::blas_core_name().c_str());
  const int threads_before = process_threads();
  const Weight weights[] = {
      {"whisper_small.qkvo", 768, 768, 1500},
      {"whisper_small.fc1", 768, 3072, 1500},
      {"whisper_small.fc2", 3072, 768, 1500},
      {"parakeet.d.t100", 1024, 1024, 100},
      {"parakeet.d.t375", 1024, 1024, 375},
      {"parakeet.d.t750", 1024, 1024, 750},
      {"parakeet.ff1.t375", 1024, 4096, 375},
      {"parakeet.ff1.t750", 1024, 4096, 750},
      {"parakeet.ff2.t375", 4096, 1024, 375},
      {"parakeet.ff2.t750", 4096, 1024, 750},
      // Position scores: each head's queries by its 2T - 1 positions, the batched left operand.
      {"parakeet.positions.t100", 128, 199, 100, 8},
      {"parakeet.positions.t375", 128, 749, 375, 8},
  };
  for (const Weight& w : weights) bench_weight(w);
  const Attention attentions[] = {
      {"whisper_small.attention", 64, 12, 1500, false},
      {"parakeet.attention.t100", 128, 8, 100, true},
      {"parakeet.attention.t375", 128, 8, 375, true},
      {"parakeet.attention.t750", 128, 8, 750, true},
  };
  for (const Attention& a : attentions) bench_attention(a);
  std::printf("# process threads: %d before the products, %d after\n", threads_before, process_threads());

  bool ok = true;
  const auto folders = transcribe::bench::kernels_model_folders();
  if (const auto path = transcribe::bench::find_model(folders, "whisper-small-f16.gguf")) {
    transcribe_model* m = nullptr;
    if (transcribe_model_load_file(path->c_str(), nullptr, &m) == TRANSCRIBE_STATUS_OK) {
      std::printf("# whisper_small_f16: %s, 3000 mel frames\n", path->c_str());
      ok = bench_encoder(*static_cast<const transcribe::whisper::WhisperModel*>(m));
      transcribe_model_free(m);
    } else {
      std::fprintf(stderr, "whisper_small_f16: %s did not load\n", path->c_str());
      ok = false;
    }
  } else {
    std::printf("# SKIP whisper_small_f16: no whisper-small-f16.gguf\n");
  }
  std::printf("# process threads at the end: %d\n", process_threads());
  return ok ? 0 : 1;
}
