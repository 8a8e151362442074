// What the product benchmarks share: the thread counts an environment variable
// names, and seeded weights and activations of a tenth of full scale.
#pragma once

#include <ggml-alloc.h>
#include <ggml-backend.h>
#include <ggml-cpp.h>

#include <cstddef>
#include <functional>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace transcribe::bench {

// The counts `env` lists, comma-separated (default 1 and 4).
inline std::vector<int> thread_counts(const char* env) {
    std::vector<int> out;
    const char* v = std::getenv(env);
    std::stringstream in(v != nullptr && *v != '\0' ? v : "1,4");
    for (std::string item; std::getline(in, item, ',');)
        if (std::atoi(item.c_str()) > 0) out.push_back(std::atoi(item.c_str()));
    return out;
}

// `n` values in [-0.1, 0.1) from a seeded linear congruential generator.
inline std::vector<float> product_noise(size_t n, uint32_t seed) {
    std::vector<float> v(n);
    uint32_t x = seed;
    for (float& f : v) {
        x = x * 1664525u + 1013904223u;
        f = (static_cast<float>(x >> 8) / static_cast<float>(1u << 24) - 0.5f) * 0.2f;
    }
    return v;
}

// y's graph allocated on `cpu`, as one call that computes it (empty when it does not
// allocate); its allocator joins `allocs`, which keeps it as long as the graph runs.
inline std::function<void()> compiled(ggml_backend_t cpu, ggml_context* ctx, ggml_tensor* y,
                                      std::vector<ggml_gallocr_ptr>& allocs) {
    ggml_cgraph* g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, y);
    ggml_gallocr_t a = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    allocs.emplace_back(a);
    if (!ggml_gallocr_alloc_graph(a, g)) return nullptr;
    return [cpu, g] { ggml_backend_graph_compute(cpu, g); };
}

}  // namespace transcribe::bench
