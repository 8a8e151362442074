// The CPU backend for graph tests, a weight map uploaded there and bound by a
// family's binder, and one graph at a time computed there.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml.h"
#include "support/whisper_files.hpp"
#include "transcribe.h"

namespace transcribe::test {

// The CPU backend's thread count, through its registry; false where it has none to set.
inline bool set_backend_threads(ggml_backend_t cpu, int n) {
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu));
  auto set = reinterpret_cast<void (*)(ggml_backend_t, int)>(
      ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
  if (set == nullptr) return false;
  set(cpu, n);
  return true;
}

inline ggml_backend_t cpu_backend() {
  static ggml_backend_t cpu = [] {
    ggml_backend_load_all_from_path(YORL_BIN_DIR);
    ggml_backend_t b = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    // Tiny graphs: a few threads, so that thread start-up does not dominate.
    set_backend_threads(b, 2);
    return b;
  }();
  return cpu;
}

// Every tensor of the map in F32 in one CPU buffer, then bound into w.
template <class Weights>
struct CpuWeights {
  ggml_context_ptr owned_ctx;
  ggml_backend_buffer_ptr owned_buffer;
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  Weights w;
  CpuWeights(const whisper::test::WeightMap& map, const std::function<transcribe_status(ggml_context*, Weights&)>& bind) {
    ggml_init_params p{(map.size() + 8) * ggml_tensor_overhead(), nullptr, true};
    owned_ctx.reset(ggml_init(p));
    ctx = owned_ctx.get();
    for (const auto& [name, wt] : map) {
      ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(wt.ne.size()), wt.ne.data());
      ggml_set_name(t, name.c_str());
    }
    owned_buffer.reset(ggml_backend_alloc_ctx_tensors(ctx, cpu_backend()));
    buffer = owned_buffer.get();
    for (const auto& [name, wt] : map)
      ggml_backend_tensor_set(ggml_get_tensor(ctx, name.c_str()), wt.data.data(), 0, wt.data.size() * sizeof(float));
    EXPECT_EQ(bind(ctx, w), TRANSCRIBE_STATUS_OK);
  }
  CpuWeights(const CpuWeights&) = delete;
  CpuWeights& operator=(const CpuWeights&) = delete;
};

struct Compute {
  ggml_context_ptr owned_ctx;
  ggml_gallocr_ptr owned_alloc;
  ggml_context* ctx = nullptr;
  ggml_gallocr_t alloc = nullptr;
  Compute() {
    ggml_init_params p{8192 * ggml_tensor_overhead() + ggml_graph_overhead_custom(16384, false), nullptr, true};
    owned_ctx.reset(ggml_init(p));
    ctx = owned_ctx.get();
    owned_alloc.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu_backend())));
    alloc = owned_alloc.get();
  }
  void allocate(ggml_cgraph* g) {
    ASSERT_NE(g, nullptr);
    ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, g));
  }
  void compute(ggml_cgraph* g) { ASSERT_EQ(ggml_backend_graph_compute(cpu_backend(), g), GGML_STATUS_SUCCESS); }
  void run(ggml_cgraph* g, const std::function<void()>& upload) {
    allocate(g);
    if (::testing::Test::HasFatalFailure()) return;
    upload();
    compute(g);
  }
};

template <typename T>
inline void set(ggml_tensor* t, const std::vector<T>& v) {
  ASSERT_NE(t, nullptr);
  ASSERT_EQ(ggml_nbytes(t), v.size() * sizeof(T));
  ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(T));
}

inline std::vector<float> get(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

// n values of a sine: operands that differ everywhere, the same every run.
inline std::vector<float> wave(size_t n, float amp, float step) {
  std::vector<float> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = amp * std::sin(step * static_cast<float>(i) + 0.3f);
  return v;
}

}  // namespace transcribe::test
