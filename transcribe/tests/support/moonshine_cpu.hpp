// Tiny Moonshine weights bound on the CPU backend, and checks of what graphs computed there.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "moonshine/model.hpp"
#include "support/cpu_graphs.hpp"
#include "support/moonshine_tiny.hpp"
#include "transcribe.h"

namespace transcribe::moonshine::test {

using transcribe::test::Compute;
using transcribe::test::cpu_backend;
using transcribe::test::get;
using transcribe::test::set;

// The hyper-parameters the loader reads from the keys a test writer sets.
template <class HP>
inline HP read_back(const std::function<void(gguf_context*)>& keys, transcribe_status (*read)(const gguf_context*, HP&)) {
  gguf_context* g = gguf_init_empty();
  keys(g);
  HP hp;
  EXPECT_EQ(read(g, hp), TRANSCRIBE_STATUS_OK);
  gguf_free(g);
  return hp;
}

inline HParams make_hparams(const Spec& s) {
  return read_back<HParams>([&s](gguf_context* g) { set_metadata(g, s); }, &read_hparams);
}

struct Bound : transcribe::test::CpuWeights<Weights> {
  Bound(const WeightMap& map, const HParams& hp)
      : CpuWeights(map, [&hp](ggml_context* ctx, Weights& w) { return bind_weights(ctx, hp, w); }) {}
};

inline void expect_close(const std::vector<float>& got, const Vec& want, double rel, size_t offset = 0) {
  ASSERT_LE(got.size() + offset, want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const double w = want[offset + i];
    ASSERT_NEAR(got[i], w, rel * std::max(1.0, std::fabs(w))) << "element " << i;
  }
}

inline std::vector<ggml_fp16_t> f16_mask(int64_t n, int64_t open_rows_per, int64_t rows) {
  std::vector<ggml_fp16_t> m(static_cast<size_t>(n * rows), ggml_fp32_to_fp16(-INFINITY));
  for (int64_t r = 0; r < rows; ++r)
    for (int64_t j = 0; j < open_rows_per; ++j) m[static_cast<size_t>(r * n + j)] = ggml_fp32_to_fp16(0.0f);
  return m;
}

// Loads every 211th prefix of the file at `path`, and copies with one byte of
// its header flipped: each either loads or is refused, none may crash. Removes the file.
inline void load_damaged_copies(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  std::filesystem::remove(path);
  transcribe_log_set([](int32_t, const char*, void*) {}, nullptr);
  const std::string damaged = path + ".damaged";
  auto try_load = [&](const std::string& content) {
    std::ofstream(damaged, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    transcribe_model* m = nullptr;
    transcribe_model_load_file(damaged.c_str(), nullptr, &m);
    transcribe_model_free(m);
  };
  for (size_t cut = 0; cut < bytes.size(); cut += 211) try_load(bytes.substr(0, cut));
  const size_t header = std::min<size_t>(bytes.size(), 2400);
  for (size_t i = 8; i < header; i += 13) {
    std::string c = bytes;
    c[i] = static_cast<char>(c[i] ^ 0x5A);
    try_load(c);
  }
  transcribe_log_set(nullptr, nullptr);
  std::filesystem::remove(damaged);
}

}  // namespace transcribe::moonshine::test
