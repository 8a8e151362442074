// Tiny Moonshine weights bound on the CPU backend, and one graph at a time computed there.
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
#include "tiny.hpp"
#include "transcribe.h"

namespace transcribe::moonshine::test {

// Gives the graph tests somewhere to run: a CPU backend shared by the whole process, a set of
// weights uploaded to it, and a scratch context with its own graph allocator. A test binds weights
// once, builds a graph in a scratch context, then lets the run step allocate it, upload the inputs
// and compute, in that order, because inputs have no memory until the graph is allocated. The
// helpers at the end copy tensors in and out, compare them with reference values, and feed damaged
// files to the loader.
inline ggml_backend_t cpu_backend() {
  static ggml_backend_t cpu = [] {
    ggml_backend_load_all_from_path(YORL_BIN_DIR);
    ggml_backend_t b = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    // Tiny graphs: a few threads, so that thread start-up does not dominate.
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(b));
    // The setter is looked up by name in the backend's registry; where the backend offers none,
    // its default thread count stays.
    auto set_threads = reinterpret_cast<void (*)(ggml_backend_t, int)>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (set_threads != nullptr) set_threads(b, 2);
    return b;
  }();
  return cpu;
}

// Encoder and decoder get the same width and head count from one Spec value each; fields not
// assigned here keep their HParams defaults.
inline HParams make_hparams(const Spec& s) {
  HParams hp;
  hp.enc_n_layers = s.L;
  hp.enc_d_model = hp.dec_d_model = s.D;
  hp.enc_n_heads = hp.dec_n_heads = s.H;
  hp.enc_ffn_dim = s.F;
  hp.dec_n_layers = s.Ld;
  hp.dec_ffn_dim = s.Fd;
  hp.vocab_size = s.V;
  hp.max_position_embeddings = s.max_pos;
  hp.eos_token_id = kEos;
  hp.decoder_start_token_id = kBos;
  hp.partial_rotary_factor = s.rot;
  hp.pad_head_dim_to_multiple_of = s.pad;
  hp.conv_channels = s.c;
  hp.conv_kernel_sizes = s.k;
  hp.conv_strides = s.s;
  return hp;
}

struct Bound {
  ggml_context* ctx = nullptr;
  ggml_backend_buffer_t buffer = nullptr;
  Weights w;
  Bound(const WeightMap& map, const HParams& hp) {
    // The last argument turns off data allocation, so this context holds only tensor headers: one
    // per weight and eight spare.
    ggml_init_params p{(map.size() + 8) * ggml_tensor_overhead(), nullptr, true};
    ctx = ggml_init(p);
    for (const auto& [name, wt] : map) {
      ggml_tensor* t = ggml_new_tensor(ctx, GGML_TYPE_F32, static_cast<int>(wt.ne.size()), wt.ne.data());
      ggml_set_name(t, name.c_str());
    }
    // Allocates every tensor created so far, so it has to come after the first loop and before the
    // uploads.
    buffer = ggml_backend_alloc_ctx_tensors(ctx, cpu_backend());
    for (const auto& [name, wt] : map)
      ggml_backend_tensor_set(ggml_get_tensor(ctx, name.c_str()), wt.data.data(), 0, wt.data.size() * sizeof(float));
    // ASSERT macros return from the function and cannot be used in a constructor, hence EXPECT.
    EXPECT_EQ(bind_weights(ctx, hp, w), TRANSCRIBE_STATUS_OK);
  }
  ~Bound() {
    ggml_backend_buffer_free(buffer);
    ggml_free(ctx);
  }
};

struct Compute {
  ggml_context* ctx = nullptr;
  ggml_gallocr_t alloc = nullptr;
  Compute() {
    ggml_init_params p{8192 * ggml_tensor_overhead() + ggml_graph_overhead_custom(16384, false), nullptr, true};
    ctx = ggml_init(p);
    alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu_backend()));
  }
  ~Compute() {
    ggml_gallocr_free(alloc);
    ggml_free(ctx);
  }
  // A failed ASSERT leaves only this function; the caller carries on and has to check what it
  // reads afterwards.
  void run(ggml_cgraph* g, const std::function<void()>& upload) {
    ASSERT_NE(g, nullptr);
    ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, g));
    upload();
    ASSERT_EQ(ggml_backend_graph_compute(cpu_backend(), g), GGML_STATUS_SUCCESS);
  }
};

// Sizes must agree to the byte, so a wrong count fails here instead of leaving part of the tensor
// unset.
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

inline void expect_close(const std::vector<float>& got, const Vec& want, double rel, size_t offset = 0) {
  ASSERT_LE(got.size() + offset, want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    const double w = want[offset + i];
    ASSERT_NEAR(got[i], w, rel * std::max(1.0, std::fabs(w))) << "element " << i;
  }
}

// Each row opens its first `open_rows_per` columns and closes the rest: (16, 3, 1) gives three
// zeros, then thirteen minus infinities.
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
    // The temporary stream closes at the end of this statement, so the content is on disk before
    // the load.
    std::ofstream(damaged, std::ios::binary).write(content.data(), static_cast<std::streamsize>(content.size()));
    transcribe_model* m = nullptr;
    transcribe_model_load_file(damaged.c_str(), nullptr, &m);
    transcribe_model_free(m);
  };
  for (size_t cut = 0; cut < bytes.size(); cut += 211) try_load(bytes.substr(0, cut));
  const size_t header = std::min<size_t>(bytes.size(), 2400);
  // Starts after the 4-byte magic and 4-byte version and makes at most 184 copies.
  for (size_t i = 8; i < header; i += 13) {
    std::string c = bytes;
    c[i] = static_cast<char>(c[i] ^ 0x5A);
    try_load(c);
  }
  transcribe_log_set(nullptr, nullptr);
  std::filesystem::remove(damaged);
}

}  // namespace transcribe::moonshine::test
