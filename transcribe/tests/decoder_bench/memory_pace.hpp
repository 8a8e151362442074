// What the memory gives the decoder bench to measure a step against, both read
// from arrays far larger than the caches and split over a number of threads:
//
// Triad: a[i] = b[i] + s * c[i], as STREAM runs it, in bytes per second.
//
// StreamFloor: the least a product can do with each byte of its weight. F32 one
// multiply-add per value, F16 a widening and a multiply-add per value, Q8_0 the
// signed byte products and their sums. The decoder's products do at least this
// per byte, so one type's seconds per byte over another's is as low as a step's
// time over bytes against that type can go where both read at the memory's pace.
// Each thread reads its share of the buffer as four runs side by side, as the
// step's products read their rows.
#pragma once

#include <sys/mman.h>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "core/avx2_parts.hpp"
#include "paired.hpp"

// Everything that passes a vector is inlined into the kernels below.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace transcribe::bench {

namespace memory_detail {

// fn(t) on threads t = 0 .. threads - 1 at once.
template <class Fn>
void on_team(int threads, Fn&& fn) {
  std::vector<std::jthread> team;
  for (int t = 0; t < threads; ++t) team.emplace_back([&fn, t] { fn(t); });
}

// The least time of `passes` calls of fn(pass).
template <class Fn>
double fastest(int passes, Fn&& fn) {
  double best = 0;
  for (int pass = 0; pass < passes; ++pass) {
    const double s = yorl::bench::seconds_of([&] { fn(pass); });
    best = pass == 0 ? s : std::min(best, s);
  }
  return best;
}

}  // namespace memory_detail

class Triad {
 public:
  explicit Triad(size_t n) : n_(n), a_(n, 0.0f), b_(n, 1.0f), c_(n, 2.0f) {}
  // The best of a few passes, counting two reads and a write.
  double bandwidth(int threads) {
    const double s = memory_detail::fastest(4, [&](int pass) { run(threads, 0.5f + static_cast<float>(pass)); });
    return 3.0 * static_cast<double>(n_) * sizeof(float) / s;
  }

 private:
  void run(int threads, float s) {
    const size_t per = (n_ + static_cast<size_t>(threads) - 1) / static_cast<size_t>(threads);
    memory_detail::on_team(threads, [&](int t) {
      const size_t lo = per * static_cast<size_t>(t), hi = std::min(n_, lo + per);
      float* a = a_.data();
      const float* b = b_.data();
      const float* c = c_.data();
      for (size_t i = lo; i < hi; ++i) a[i] = b[i] + s * c[i];
    });
  }
  size_t n_;
  std::vector<float> a_, b_, c_;
};

enum class StreamKind { kF32, kF16, kQ8 };

namespace stream_detail {

constexpr int kRuns = 4;
constexpr size_t kLine = 64;

// One line of each of the runs a pass; the sums are returned so no pass can be dropped.
template <StreamKind K>
__attribute__((target("avx2,fma,f16c"))) float read_runs(const uint8_t* p, size_t len) {
  __m256 a[kRuns];
  __m256i n[kRuns];
  for (int r = 0; r < kRuns; ++r) {
    a[r] = _mm256_setzero_ps();
    n[r] = _mm256_setzero_si256();
  }
  const __m256 x = _mm256_set1_ps(0.5f);
  const __m256i xb = _mm256_set1_epi8(3), ones = _mm256_set1_epi16(1);
  for (size_t i = 0; i < len; i += kLine)
    for (int r = 0; r < kRuns; ++r) {
      const uint8_t* q = p + r * len + i;
      if constexpr (K == StreamKind::kF32) {
        a[r] = _mm256_fmadd_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(q)), x, a[r]);
        a[r] = _mm256_fmadd_ps(_mm256_loadu_ps(reinterpret_cast<const float*>(q + 32)), x, a[r]);
      } else if constexpr (K == StreamKind::kF16) {
        for (int c = 0; c < 4; ++c)
          a[r] = _mm256_fmadd_ps(_mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + 16 * c))), x,
                                 a[r]);
      } else {
        for (int c = 0; c < 2; ++c) {
          const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + 32 * c));
          const __m256i p16 = _mm256_maddubs_epi16(_mm256_sign_epi8(w, w), _mm256_sign_epi8(xb, w));
          n[r] = _mm256_add_epi32(n[r], _mm256_madd_epi16(p16, ones));
        }
      }
    }
  __m256 s = _mm256_setzero_ps();
  for (int r = 0; r < kRuns; ++r) s = _mm256_add_ps(s, _mm256_add_ps(a[r], _mm256_cvtepi32_ps(n[r])));
  alignas(32) float lanes[8];
  _mm256_store_ps(lanes, s);
  return lanes[0];
}

}  // namespace stream_detail

class StreamFloor {
 public:
  // Reads need AVX2, FMA and F16C; without them ok() is false.
  explicit StreamFloor(size_t bytes) : ok_(platform::kernel_avx2()), bytes_(bytes / (2u << 20) * (2u << 20)) {
    if (!ok_) return;
    data_ = static_cast<uint8_t*>(std::aligned_alloc(2u << 20, bytes_));
    if (data_ == nullptr) {
      ok_ = false;
      return;
    }
    madvise(data_, bytes_, MADV_HUGEPAGE);  // as the weights are held
    // Small halves and floats, bytes well inside a signed byte's range.
    for (size_t i = 0; i < bytes_; ++i) data_[i] = static_cast<uint8_t>((i * 7 + 1) & 0x3f);
  }
  ~StreamFloor() { std::free(data_); }
  StreamFloor(const StreamFloor&) = delete;
  StreamFloor& operator=(const StreamFloor&) = delete;
  bool ok() const { return ok_; }

  // Seconds per byte of the fastest of a few passes over the whole buffer at `threads`.
  double seconds_per_byte(StreamKind kind, int threads) {
    return memory_detail::fastest(3, [&](int) { read(kind, threads); }) / static_cast<double>(bytes_);
  }

 private:
  void read(StreamKind kind, int threads) {
    const size_t step = stream_detail::kRuns * stream_detail::kLine;
    const size_t per = bytes_ / static_cast<size_t>(threads) / step * step;
    memory_detail::on_team(threads, [&](int t) {
      using stream_detail::read_runs;
      const uint8_t* p = data_ + per * static_cast<size_t>(t);
      const size_t len = per / stream_detail::kRuns;
      const float s = kind == StreamKind::kF32   ? read_runs<StreamKind::kF32>(p, len)
                      : kind == StreamKind::kF16 ? read_runs<StreamKind::kF16>(p, len)
                                                 : read_runs<StreamKind::kQ8>(p, len);
      sink_ += s == 12345.0f ? 1 : 0;
    });
  }
  bool ok_;
  size_t bytes_;
  uint8_t* data_ = nullptr;
  std::atomic<int> sink_{0};
};

}  // namespace transcribe::bench

#pragma GCC diagnostic pop
