// The CPU backend comes as one module per instruction set. From whichever of
// them a folder holds (bin/, an installed lib/, a subset), the loader takes the
// best this processor runs, and that one computes large and small products right. Each case loads in a fresh
// process, since a loaded backend stays for the life of the process.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "platform/cpu_features.hpp"
#include "transcribe.h"

namespace {

namespace fs = std::filesystem;

const std::string kBin = YORL_BIN_DIR;

// What the loaded CPU module was built with ("AVX2", "LLAMAFILE", ...).
std::set<std::string> cpu_features(ggml_backend_t cpu) {
  std::set<std::string> out;
  ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu));
  auto get = reinterpret_cast<ggml_backend_get_features_t>(
      ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features"));
  if (get == nullptr) return out;
  for (ggml_backend_feature* f = get(reg); f->name != nullptr; ++f)
    if (std::string(f->value) == "1") out.insert(f->name);
  return out;
}

// W[n x k] * X[rows x k]^T on the CPU backend against a double-precision sum,
// largest error relative to the largest |value|.
double product_error(ggml_backend_t cpu, ggml_type wtype, int64_t k, int64_t n, int64_t rows) {
  ggml_init_params p{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(p);
  ggml_tensor* w = ggml_new_tensor_2d(ctx, wtype, k, n);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, k, rows);
  ggml_tensor* y = ggml_mul_mat(ctx, w, x);
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, y);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);

  std::vector<float> wv(static_cast<size_t>(k * n)), xv(static_cast<size_t>(k * rows));
  uint32_t s = 12345;
  auto next = [&] {
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) / (1 << 23) - 1.0f;
  };
  for (float& v : wv) v = next();
  for (float& v : xv) v = next();
  if (wtype == GGML_TYPE_F16) {
    std::vector<ggml_fp16_t> h(wv.size());
    ggml_fp32_to_fp16_row(wv.data(), h.data(), static_cast<int64_t>(wv.size()));
    ggml_fp16_to_fp32_row(h.data(), wv.data(), static_cast<int64_t>(wv.size()));  // the reference sees the same values
    ggml_backend_tensor_set(w, h.data(), 0, ggml_nbytes(w));
  } else {
    ggml_backend_tensor_set(w, wv.data(), 0, ggml_nbytes(w));
  }
  ggml_backend_tensor_set(x, xv.data(), 0, ggml_nbytes(x));
  double worst = -1;
  if (ggml_backend_graph_compute(cpu, g) == GGML_STATUS_SUCCESS) {
    std::vector<float> yv(static_cast<size_t>(n * rows));
    ggml_backend_tensor_get(y, yv.data(), 0, ggml_nbytes(y));
    double scale = 0, diff = 0;
    for (int64_t r = 0; r < rows; ++r)
      for (int64_t j = 0; j < n; ++j) {
        double ref = 0;
        for (int64_t i = 0; i < k; ++i) ref += static_cast<double>(wv[j * k + i]) * xv[r * k + i];
        scale = std::max(scale, std::fabs(ref));
        diff = std::max(diff, std::fabs(ref - yv[r * n + j]));
      }
    worst = diff / scale;
  }
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  return worst;
}

// The body of the fresh process: load `folder`, check the module's build
// against the processor, then products large enough for the tiled kernels
// (rows and depth in whole vectors) and odd ones that take the plain path.
[[noreturn]] void load_and_check(const std::string& folder, bool avx2_modules, bool avx512_modules) {
  ggml_backend_t cpu = nullptr;
  if (transcribe_init_backends(folder.c_str()) == TRANSCRIBE_STATUS_OK)
    cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  if (cpu == nullptr) {
    std::fprintf(stderr, "no CPU backend loaded from %s\n", folder.c_str());
    std::exit(2);
  }
  const std::set<std::string> f = cpu_features(cpu);
  std::string listed;
  for (const std::string& name : f) listed += name + " ";
  const transcribe::platform::CpuFeatures& has = transcribe::platform::cpu_features();
  const bool avx2 = avx2_modules && has.avx2 && has.fma && has.f16c;
  const bool avx512 = avx512_modules && has.avx512f;
  if (f.count("AVX2") != (avx2 ? 1u : 0u) || f.count("AVX512") != (avx512 ? 1u : 0u) || !f.count("LLAMAFILE")) {
    std::fprintf(stderr, "module from %s built with: %s\n", folder.c_str(), listed.c_str());
    std::exit(3);
  }
  struct Shape {
    ggml_type type;
    int64_t k, n, rows;
  };
  for (const Shape& s : {Shape{GGML_TYPE_F32, 256, 96, 80}, Shape{GGML_TYPE_F16, 256, 96, 80},
                         Shape{GGML_TYPE_F32, 100, 7, 3}, Shape{GGML_TYPE_F16, 37, 5, 9}}) {
    const double e = product_error(cpu, s.type, s.k, s.n, s.rows);
    if (e < 0 || e > 1e-3) {
      std::fprintf(stderr, "%s product %lldx%lld by %lld rows: relative error %g (module: %s)\n",
                   ggml_type_name(s.type), static_cast<long long>(s.n), static_cast<long long>(s.k),
                   static_cast<long long>(s.rows), e, listed.c_str());
      std::exit(4);
    }
  }
  ggml_backend_free(cpu);
  std::exit(0);
}

// A folder beside bin/ that holds copies of only the named modules, as a
// machine would see them where the others are missing or cannot run.
std::string folder_with(const std::string& name, const std::vector<std::string>& tags) {
  const fs::path dir = fs::path(kBin) / ".." / name;
  fs::create_directories(dir);
  for (const std::string& t : tags)
    fs::copy_file(fs::path(kBin) / ("libggml-cpu-" + t + ".so"), dir / ("libggml-cpu-" + t + ".so"),
                  fs::copy_options::overwrite_existing);
  return dir.string();
}

// The build installed under a prefix beside bin/: the library, ggml's and the
// modules land in its lib/.
std::string installed() {
  const fs::path prefix = fs::path(kBin) / ".." / "tx-installed";
  const std::string cmd = std::string("\"") + YORL_CMAKE + "\" --install \"" + YORL_BUILD_DIR + "\" --prefix \"" +
                          prefix.string() + "\" >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  EXPECT_TRUE(fs::exists(prefix / "lib" / "libtranscribe.so"));
  return (prefix / "lib").string();
}

struct Case {
  const char* name;
  std::function<std::string()> folder;
  bool avx2_modules, avx512_modules;  // what the folder offers
};

const Case kCases[] = {
    {"build folder", [] { return kBin; }, true, true},
    {"installed lib folder", installed, true, true},
    // What a processor without AVX-512 has to choose from.
    {"modules without AVX-512",
     [] {
       return folder_with("tx-cpu-no-avx512", {"x64", "sse42", "sandybridge", "ivybridge", "piledriver", "haswell",
                                               "alderlake"});
     },
     true, false},
    // The baseline runs on any x86-64.
    {"baseline module alone", [] { return folder_with("tx-cpu-x64", {"x64"}); }, false, false},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class CpuVariants : public ::testing::TestWithParam<Case> {};

TEST_P(CpuVariants, BestRunnableModuleLoadsAndComputes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Case& c = GetParam();
  const std::string folder = c.folder();
  EXPECT_EXIT(load_and_check(folder, c.avx2_modules, c.avx512_modules), ::testing::ExitedWithCode(0), "") << c.name;
}

INSTANTIATE_TEST_SUITE_P(Folders, CpuVariants, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string n = info.param.name;
  for (char& ch : n)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return n;
});

}  // namespace
