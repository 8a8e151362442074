// The encoders' two ways to compute their products at the same thread count:
// through sgemm (each product node shared out over the graph's threads) against
// ggml's own kernels, on the published Whisper base and Parakeet CTC 0.6B files,
// on 30 s of features. Each round computes both graphs once, alternating which
// goes first; the count is fixed for the graph, not chosen by the engine.
//
// Prints per file and count:
//   paths.<file>.t<N>.sgemm_over_ggml   time through sgemm / time through ggml's kernels
//
// Counts: YORL_PATHS_THREADS (comma-separated), else 1,2,4,8. Model files as
// transcribe_kernels_bench finds them (YORL_KERNELS_MODELS or the real-speech
// model cache).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "blocks/fastconformer/encoder.hpp"
#include "blocks/whisper_encoder/encoder.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "paired.hpp"
#include "parakeet/encoder.hpp"
#include "parakeet/model.hpp"
#include "kernels/model_files.hpp"
#include "support/real_speech_cache.hpp"
#include "transcribe.h"
#include "whisper/model.hpp"

namespace {

namespace fs = std::filesystem;

std::vector<int> thread_counts() {
  std::vector<int> out;
  const char* v = std::getenv("YORL_PATHS_THREADS");
  std::stringstream in(v != nullptr && *v != '\0' ? v : "1,2,4,8");
  for (std::string item; std::getline(in, item, ',');)
    if (std::atoi(item.c_str()) > 0) out.push_back(std::atoi(item.c_str()));
  return out;
}

using transcribe::bench::find_model;

std::vector<float> features(size_t n) {
  std::vector<float> v(n);
  uint32_t x = 1;
  for (float& f : v) {
    x = x * 1664525u + 1013904223u;
    f = static_cast<float>(x >> 8) / static_cast<float>(1u << 24) - 0.5f;
  }
  return v;
}

// One encoder graph, built once on the model's weights, computed on a CPU
// backend of its own at a fixed count.
class Graph {
 public:
  Graph(ggml_backend_t cpu, const std::function<std::pair<ggml_tensor*, ggml_cgraph*>(ggml_context*)>& build)
      : cpu_(cpu) {
    ggml_init_params p{65536 * ggml_tensor_overhead() + ggml_graph_overhead_custom(65536, false), nullptr, true};
    ctx_.reset(ggml_init(p));
    auto [input, graph] = build(ctx_.get());
    graph_ = graph;
    alloc_.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu_)));
    ok_ = input != nullptr && graph_ != nullptr && ggml_gallocr_alloc_graph(alloc_.get(), graph_);
    if (ok_) {
      const std::vector<float> in = features(static_cast<size_t>(ggml_nelements(input)));
      ggml_backend_tensor_set(input, in.data(), 0, ggml_nbytes(input));
    }
  }
  Graph(const Graph&) = delete;
  Graph& operator=(const Graph&) = delete;
  bool ok() const { return ok_; }
  void compute() {
    if (ggml_backend_graph_compute(cpu_, graph_) != GGML_STATUS_SUCCESS) ok_ = false;
  }

 private:
  ggml_backend_t cpu_;
  ggml_context_ptr ctx_;
  ggml_gallocr_ptr alloc_;
  ggml_cgraph* graph_ = nullptr;
  bool ok_ = false;
};

using Build = std::function<std::pair<ggml_tensor*, ggml_cgraph*>(ggml_context*, bool blas)>;

bool measure(const std::string& name, const Build& build, const std::vector<int>& counts) {
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(ggml_backend_reg_get_proc_address(
      ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu)), "ggml_backend_set_n_threads"));
  bool ok = true;
  {
    Graph blas(cpu, [&](ggml_context* c) { return build(c, true); });
    Graph kernels(cpu, [&](ggml_context* c) { return build(c, false); });
    if (!blas.ok() || !kernels.ok()) {
      std::fprintf(stderr, "%s: a graph was not built\n", name.c_str());
      ok = false;
    }
    for (size_t i = 0; ok && i < counts.size(); ++i) {
      set_threads(cpu, counts[i]);
      blas.compute();  // first runs: pages and per-thread buffers
      kernels.compute();
      const std::vector<double> r = yorl::bench::paired_ratios(
          yorl::bench::rounds(5), [&] { kernels.compute(); }, [&] { blas.compute(); });
      ok = blas.ok() && kernels.ok();
      if (ok) yorl::bench::print_ratio("paths." + name + ".t" + std::to_string(counts[i]) + ".sgemm_over_ggml", r, 1.0);
    }
  }
  ggml_backend_free(cpu);
  return ok;
}

}  // namespace

int main() {
  transcribe_init_backends(YORL_BIN_DIR);
  const std::vector<fs::path> folders = transcribe::bench::kernels_model_folders();
  const std::vector<int> counts = thread_counts();
  bool ok = true;
  if (const auto path = find_model(folders, "whisper-base-f16.gguf")) {
    transcribe_model* m = nullptr;
    if (transcribe_model_load_file(path->c_str(), nullptr, &m) == TRANSCRIBE_STATUS_OK) {
      const auto& wm = *static_cast<const transcribe::whisper::WhisperModel*>(m);
      const int32_t frames = 3000;  // a 30 s window
      std::printf("# whisper_base_f16: %s, %d mel frames\n", path->c_str(), frames);
      ok = measure(
               "whisper_base_f16",
               [&](ggml_context* c, bool blas) {
                 transcribe::whisper_encoder::EncoderGraph g;
                 transcribe::whisper_encoder::build_encoder_graph(g, c, wm.weights, wm.hparams, frames, true, blas);
                 return std::pair{g.input, g.graph};
               },
               counts) &&
           ok;
      transcribe_model_free(m);
    } else {
      std::fprintf(stderr, "whisper_base_f16: %s did not load\n", path->c_str());
      ok = false;
    }
  } else {
    std::printf("# SKIP whisper_base_f16: no whisper-base-f16.gguf\n");
  }
  if (const auto path = find_model(folders, "parakeet-ctc-0.6b-f16.gguf")) {
    transcribe_model* m = nullptr;
    if (transcribe_model_load_file(path->c_str(), nullptr, &m) == TRANSCRIBE_STATUS_OK) {
      const auto& pm = *static_cast<const transcribe::parakeet::ParakeetModel*>(m);
      const int32_t frames = 3001;  // 30 s, a centred frame every 10 ms
      std::printf("# parakeet_ctc_0.6b_f16: %s, %d mel frames\n", path->c_str(), frames);
      ok = measure(
               "parakeet_ctc_0.6b_f16",
               [&](ggml_context* c, bool blas) {
                 transcribe::parakeet::EncoderGraph g;
                 transcribe::parakeet::build_encoder_graph(g, c, pm.weights, pm.hparams,
                                                           {.n_mel_frames = frames,
                                                            .kv_type = transcribe::fastconformer::kv_type_for(0),
                                                            .device = pm.backend_name.c_str(),
                                                            .blas_products = blas});
                 return std::pair{g.mel_in, g.graph};
               },
               counts) &&
           ok;
      transcribe_model_free(m);
    } else {
      std::fprintf(stderr, "parakeet_ctc_0.6b_f16: %s did not load\n", path->c_str());
      ok = false;
    }
  } else {
    std::printf("# SKIP parakeet_ctc_0.6b_f16: no parakeet-ctc-0.6b-f16.gguf\n");
  }
  return ok ? 0 : 1;
}
