#include "core/cpu_variant.hpp"

#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

#include "core/cpu_variants.h"
#include "platform/cpu_features.hpp"

namespace transcribe::backend {
namespace {

namespace fs = std::filesystem;

enum Feature : uint32_t {
  kFma = 1u << 0, kF16c = 1u << 1, kSse42 = 1u << 2, kBmi2 = 1u << 3, kAvx = 1u << 4, kAvx2 = 1u << 5,
  kAvxVnni = 1u << 6, kAvx512 = 1u << 7, kVbmi = 1u << 8, kBf16 = 1u << 9, kVnni512 = 1u << 10, kAmxInt8 = 1u << 11,
};

struct Variant {
  std::string_view name;
  uint32_t features;
};

// The variants ggml builds for x86 and the features each is built for, as
// ggml's own list names them (core/CMakeLists.txt reads it).
constexpr Variant kVariants[] = {TRANSCRIBE_GGML_CPU_VARIANTS};

// What the CPU reports, as ggml's variants read it (cpuid alone).
uint32_t cpu_features() {
  const platform::CpuidBits& r = platform::cpu_features().reported;
  uint32_t f = 0;
  for (const auto& [has, bit] : {std::pair{r.fma, kFma}, {r.f16c, kF16c}, {r.sse42, kSse42}, {r.bmi2, kBmi2},
                                 {r.avx, kAvx}, {r.avx2, kAvx2}, {r.avx_vnni, kAvxVnni}, {r.avx512, kAvx512},
                                 {r.avx512_vbmi, kVbmi}, {r.avx512_bf16, kBf16}, {r.avx512_vnni, kVnni512},
                                 {r.amx_int8, kAmxInt8}})
    if (has) f |= bit;
  return f;
}

int score(uint32_t wanted, uint32_t have) {
  return (wanted & ~have) != 0 ? 0 : 1 + static_cast<int>(wanted);
}

const Variant* known(std::string_view name) {
  for (const Variant& v : kVariants)
    if (v.name == name) return &v;
  return nullptr;
}

}  // namespace

std::string best_cpu_variant(const std::string& dir) {
#if !defined(__x86_64__)
  (void)dir;
  return {};
#else
  constexpr std::string_view kPrefix = "libggml-", kCpu = "libggml-cpu-", kSuffix = ".so";
  const uint32_t have = cpu_features();
  int best = 0;
  fs::path chosen;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return {};
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return {};
    if (!it->is_regular_file(ec)) continue;  // as ggml's scan skips it
    const std::string name = it->path().filename().string();
    if (!name.starts_with(kPrefix) || name.starts_with("libggml-base")) continue;
    // Any other module of ggml's (a GPU's, BLAS) is left to its scan, as is a variant of a name not listed.
    if (!name.starts_with(kCpu) || !name.ends_with(kSuffix)) return {};
    const Variant* v = known(std::string_view(name).substr(kCpu.size(), name.size() - kCpu.size() - kSuffix.size()));
    if (v == nullptr) return {};
    if (const int s = score(v->features, have); s > best) {
      best = s;
      chosen = it->path();
    }
  }
  return chosen.string();
#endif
}

}  // namespace transcribe::backend
