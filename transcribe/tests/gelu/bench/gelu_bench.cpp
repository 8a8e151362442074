// The exact GELU operation against ggml's own (libm's erff per value) on the
// activations of an encoder's feed-forward layer: Whisper base's 2048 by 1500
// frames and Whisper small's 3072 by 1500, values spread as a layer's are, on
// one graph node each, on YORL_GELU_THREADS threads (1 by default). The ratio
// is our time over ggml's, round by round.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "kernels/gelu.hpp"
#include "paired.hpp"

namespace {

struct Graph {
  ggml_context* ctx = nullptr;
  ggml_gallocr_t alloc = nullptr;
  ggml_cgraph* g = nullptr;
  ggml_tensor* in = nullptr;
  Graph(ggml_backend_t cpu, int64_t rows, int64_t cols, bool ours) {
    ggml_init_params p{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
    ctx = ggml_init(p);
    in = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, rows, cols);
    ggml_set_input(in);
    ggml_tensor* out = ours ? transcribe::graph::gelu_erf(ctx, in) : ggml_gelu_erf(ctx, in);
    ggml_set_output(out);
    g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    ggml_gallocr_alloc_graph(alloc, g);
  }
  ~Graph() {
    ggml_gallocr_free(alloc);
    ggml_free(ctx);
  }
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;
};

}  // namespace

int main() {
  ggml_backend_load_all_from_path(YORL_BIN_DIR);
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  if (cpu == nullptr) {
    std::fprintf(stderr, "gelu bench: no CPU backend\n");
    return 1;
  }
  const char* t = std::getenv("YORL_GELU_THREADS");
  const int threads = t != nullptr && std::atoi(t) > 0 ? std::atoi(t) : 1;
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu));
  auto set_threads = reinterpret_cast<void (*)(ggml_backend_t, int)>(
      ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
  if (set_threads != nullptr) set_threads(cpu, threads);

  const int rounds = yorl::bench::rounds(15);
  for (const auto& [name, rows] : {std::pair<std::string, int64_t>{"whisper_base", 2048}, {"whisper_small", 3072}}) {
    const int64_t cols = 1500;
    Graph ours(cpu, rows, cols, true), ggml(cpu, rows, cols, false);
    // Pre-activations of a trained layer: mostly within a few units of zero, a
    // long negative tail.
    std::vector<float> x(static_cast<size_t>(rows * cols));
    for (size_t i = 0; i < x.size(); ++i)
      x[i] = static_cast<float>(2.5 * std::sin(0.013 * static_cast<double>(i)) * std::cos(0.0007 * static_cast<double>(i)) - 0.6);
    ggml_backend_tensor_set(ours.in, x.data(), 0, x.size() * sizeof(float));
    ggml_backend_tensor_set(ggml.in, x.data(), 0, x.size() * sizeof(float));
    ggml_backend_graph_compute(cpu, ours.g);
    ggml_backend_graph_compute(cpu, ggml.g);
    std::vector<double> ours_ms;
    const auto ratios = yorl::bench::paired_ratios(
        rounds, [&] { ggml_backend_graph_compute(cpu, ggml.g); },
        [&] { ours_ms.push_back(yorl::bench::seconds_of([&] { ggml_backend_graph_compute(cpu, ours.g); }) * 1e3); });
    const std::string at = "gelu." + name + "." + std::to_string(threads) + "t";
    std::printf("# %s: %lld x %lld floats\n", at.c_str(), static_cast<long long>(rows), static_cast<long long>(cols));
    yorl::bench::print_value(at + ".ours_ms", ours_ms, "ms", 0);
    yorl::bench::print_ratio(at + ".ours_over_ggml_gelu_erf", ratios, 1.0);
  }
  ggml_backend_free(cpu);
  return 0;
}
