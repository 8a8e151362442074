// Writes a model whose weights are filled while writing: seeded values, F16
// for matrices and kernels, F32 for vectors and the per-head biases.
#pragma once

#include <cmath>
#include <functional>
#include <list>
#include <string>
#include <vector>

#include "support/parakeet_tiny.hpp"

namespace transcribe::bench {

using parakeet::test::WeightMap;

// `matrix_type` Q8_0 quantises every matrix whose rows are whole blocks (the
// rest stay F16), for models whose F16 weights would not fit in memory.
// `keep_f32` names further tables that must stay F32.
inline bool write_random_f16(const std::string& path, const WeightMap& shapes,
                             const std::function<void(gguf_context*)>& keys,
                             ggml_type matrix_type = GGML_TYPE_F16,
                             const std::function<bool(const std::string&)>& keep_f32 = {}) {
  gguf_context* g = gguf_init_empty();
  keys(g);
  ggml_init_params p{(shapes.size() + 4) * ggml_tensor_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  std::list<std::vector<ggml_fp16_t>> halves;
  std::list<std::vector<uint8_t>> quants;
  std::list<std::vector<float>> fulls;
  parakeet::test::Lcg rng{42};
  for (const auto& [name, w] : shapes) {
    size_t n = 1;
    for (int64_t d : w.ne) n *= static_cast<size_t>(d);
    // Position tables stay F32, as the loaders require.
    const bool half = w.ne.size() >= 2 && name.find("pos_bias") == std::string::npos &&
                      name.find("pos_enc") == std::string::npos && name.find("pos_emb") == std::string::npos &&
                      !(keep_f32 && keep_f32(name));
    const bool q8 = half && matrix_type == GGML_TYPE_Q8_0 && w.ne[0] % ggml_blck_size(GGML_TYPE_Q8_0) == 0;
    ggml_tensor* t = ggml_new_tensor(ctx, q8 ? GGML_TYPE_Q8_0 : half ? GGML_TYPE_F16 : GGML_TYPE_F32,
                                     static_cast<int>(w.ne.size()), w.ne.data());
    ggml_set_name(t, name.c_str());
    gguf_add_tensor(g, t);
    // Norm weights and running variances near 1, everything else small.
    const bool one = name.find("norm") != std::string::npos || name.find("running_var") != std::string::npos ||
                     name.find("bn.weight") != std::string::npos;
    if (q8) {
      const float scale = 1.0f / std::sqrt(static_cast<float>(w.ne[0]));
      auto& q = quants.emplace_back(ggml_nbytes(t));
      std::vector<float> row(static_cast<size_t>(w.ne[0]));
      const size_t row_bytes = ggml_row_size(GGML_TYPE_Q8_0, w.ne[0]);
      for (int64_t r = 0; r < ggml_nrows(t); ++r) {
        for (float& v : row) v = scale * static_cast<float>(rng.next());
        ggml_quantize_chunk(GGML_TYPE_Q8_0, row.data(), q.data() + static_cast<size_t>(r) * row_bytes, 0, 1, w.ne[0],
                            nullptr);
      }
      gguf_set_tensor_data(g, name.c_str(), q.data());
    } else if (half) {
      const float scale = 1.0f / std::sqrt(static_cast<float>(w.ne[0] * (w.ne.size() > 2 ? w.ne[1] : 1)));
      auto& h = halves.emplace_back(n);
      for (auto& v : h) v = ggml_fp32_to_fp16(scale * static_cast<float>(rng.next()));
      gguf_set_tensor_data(g, name.c_str(), h.data());
    } else {
      auto& f = fulls.emplace_back(n);
      for (auto& v : f) v = (one ? 1.0f : 0.0f) + 0.05f * static_cast<float>(rng.next());
      gguf_set_tensor_data(g, name.c_str(), f.data());
    }
  }
  const bool ok = gguf_write_to_file(g, path.c_str(), false);
  gguf_free(g);
  ggml_free(ctx);
  return ok;
}

}  // namespace transcribe::bench
