// Graph tests on the CPU backend: a bank of seeded tensors with host copies,
// and a compute context whose graph gallocr places.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "blocks/conformer.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace transcribe::conformer::test {

// Runs small ggml graphs on one shared CPU backend and checks them against reference values
// computed in double precision. A `Bank` makes the seeded input tensors and keeps a host copy of
// each, from which a test can work out the expected result. The graph is built in the context of a
// `Compute`, whose `run` allocates and computes it; only then can `get` read an output for
// `expect_close`. The `Bank` owns the memory of its tensors, so it must outlive the run of a graph
// that reads them.
inline ggml_backend_t cpu_backend() {
  // The static initializer runs once, and the modules must be loaded before a backend can be
  // requested by type.
  static ggml_backend_t cpu = [] {
    ggml_backend_load_all_from_path(YORL_BIN_DIR);
    return ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  }();
  return cpu;
}

struct Lcg {
  uint32_t state;
  double next() {  // uniform in [-1, 1)
    state = state * 1664525u + 1013904223u;
    // Dropping the low 8 bits leaves 24, so the quotient lies in [0, 2). A shifted value of 0
    // gives -1, and the largest, 2^24 - 1, gives just under 1.
    return static_cast<double>(state >> 8) / (1 << 23) - 1.0;
  }
};

// Leaf tensors with their data in the context's own memory.
class Bank {
 public:
  explicit Bank(uint32_t seed = 11, size_t mib = 64) : rng_{seed} {
    // The size is in bytes, and with `no_alloc` false both headers and data come from this pool,
    // so larger tensors need a larger `mib`.
    ggml_init_params p{mib << 20, nullptr, false};
    ctx_.reset(ggml_init(p));
  }
  Bank(const Bank&) = delete;
  Bank& operator=(const Bank&) = delete;

  ggml_tensor* add(const std::string& name, std::vector<int64_t> ne, double scale, double offset = 0.0,
                   ggml_type type = GGML_TYPE_F32) {
    std::vector<float> v(count(ne));
    // Values fall in [offset - scale, offset + scale): scale 0.1 with offset 1 gives 0.9 to 1.1.
    // They are drawn in call order, so adding a tensor earlier changes the ones after it.
    for (float& x : v) x = static_cast<float>(offset + scale * rng_.next());
    return set(name, ne, std::move(v), type);
  }
  ggml_tensor* set(const std::string& name, std::vector<int64_t> ne, std::vector<float> v,
                   ggml_type type = GGML_TYPE_F32) {
    ggml_tensor* t = ggml_new_tensor(ctx_.get(), type, static_cast<int>(ne.size()), ne.data());
    ggml_set_name(t, name.c_str());
    if (type == GGML_TYPE_F16) {
      auto* h = static_cast<ggml_fp16_t*>(t->data);
      ggml_fp32_to_fp16_row(v.data(), h, static_cast<int64_t>(v.size()));
      // Converting back puts the rounding of F16 into the host copy too, so the reference works
      // from the same numbers as the graph.
      ggml_fp16_to_fp32_row(h, v.data(), static_cast<int64_t>(v.size()));
    } else {
      std::copy(v.begin(), v.end(), static_cast<float*>(t->data));
    }
    // Setting a name again replaces the host copy, but the earlier tensor stays in the context
    // with its old data.
    host_[name] = std::move(v);
    return t;
  }
  const std::vector<float>& operator[](const std::string& name) const { return host_.at(name); }
  // Unlike `operator[]`, which throws for an unknown name, this returns null, so optional tensors
  // can be looked up.
  const std::vector<float>* get(const std::string& name) const {
    auto it = host_.find(name);
    return it == host_.end() ? nullptr : &it->second;
  }
  ggml_context* ctx() { return ctx_.get(); }

  static size_t count(const std::vector<int64_t>& ne) {
    size_t n = 1;
    for (int64_t d : ne) n *= static_cast<size_t>(d);
    return n;
  }

 private:
  ggml_context_ptr ctx_;
  Lcg rng_;
  std::map<std::string, std::vector<float>> host_;
};

// Builds one graph from `build` (which returns its output) and computes it.
struct Compute {
  ggml_context_ptr owned_ctx;
  ggml_gallocr_ptr owned_alloc;
  ggml_context* ctx = nullptr;
  ggml_gallocr_t alloc = nullptr;
  ggml_cgraph* graph = nullptr;
  Compute() {
    // With `no_alloc` true the context holds only tensor headers and the graph, up to 8192 nodes;
    // the data is placed later by the allocator.
    ggml_init_params p{8192 * ggml_tensor_overhead() + ggml_graph_overhead_custom(8192, false), nullptr, true};
    owned_ctx.reset(ggml_init(p));
    ctx = owned_ctx.get();
    graph = ggml_new_graph_custom(ctx, 8192, false);
    owned_alloc.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu_backend())));
    alloc = owned_alloc.get();
  }
  // Expands, allocates and computes; false on any failure.
  bool run(std::initializer_list<ggml_tensor*> outputs) {
    for (ggml_tensor* t : outputs) {
      if (t == nullptr) return false;
      // Without the output mark the allocator may reuse this tensor's memory for a later node, and
      // reading it after the run would give other data.
      ggml_set_output(t);
      ggml_build_forward_expand(graph, t);
    }
    if (!ggml_gallocr_alloc_graph(alloc, graph)) return false;
    return ggml_backend_graph_compute(cpu_backend(), graph) == GGML_STATUS_SUCCESS;
  }
};

// The byte count assumes contiguous F32 data.
inline std::vector<float> get(const ggml_tensor* t) {
  std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
  ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
  return v;
}

// Every value within `rel` of the reference, relative to max(1, |want|).
inline void expect_close(const std::vector<float>& got, const std::vector<double>& want, double rel,
                         size_t offset = 0) {
  // `want` may be longer than `got`: with offset 4, three values are compared with elements 4 to
  // 6. A failed assertion leaves only this helper, and the calling test carries on.
  ASSERT_LE(got.size() + offset, want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const double w = want[offset + i];
    ASSERT_NEAR(got[i], w, rel * std::max(1.0, std::fabs(w))) << "element " << i;
  }
}

}  // namespace transcribe::conformer::test
