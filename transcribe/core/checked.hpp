// Overflow-checked size arithmetic for values taken from model files.
#pragma once

#include <cstdint>
#include <optional>

namespace transcribe::checked {

// Most layers any family accepts from a file.
inline constexpr int64_t kMaxLayers = 64;

inline std::optional<int64_t> mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

inline std::optional<int64_t> add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// Product of non-negative factors; nullopt on overflow or a negative factor.
template <class... T>
std::optional<int64_t> product(T... factors) {
  int64_t r = 1;
  for (int64_t f : {static_cast<int64_t>(factors)...}) {
    if (f < 0) return std::nullopt;
    auto m = mul(r, f);
    if (!m) return std::nullopt;
    r = *m;
  }
  return r;
}

}  // namespace transcribe::checked
