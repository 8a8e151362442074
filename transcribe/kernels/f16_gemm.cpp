#include "kernels/f16_gemm.hpp"

#include "kernels/cpu_path.hpp"

#include <algorithm>

#if defined(__x86_64__)
#include <immintrin.h>

#include "core/avx2_parts.hpp"
#endif

namespace transcribe::graph {
namespace {

// K values a pass sums before it adds into y: four rows of x, 16 KB, stay in the
// first-level cache while a tile's weight rows (128 or 256 of them, 256 or 512 KB
// in F16 at this depth, in the second level) go by three at a time. Fewer values
// a pass cost more in sums across lanes than they saved.
constexpr int64_t kDepth = 1024;

#if defined(__x86_64__)
__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const ggml_fp16_t* p) {
    return _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const ggml_bf16_t* p) {
    // A BF16 value is the top half of its F32 one.
    const __m256i wide = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    return _mm256_castsi256_ps(_mm256_slli_epi32(wide, 16));
}
__attribute__((target("avx2,fma,f16c"))) inline __m256 load8(const float* p) { return _mm256_loadu_ps(p); }
inline float to_f32(ggml_fp16_t v) { return ggml_fp16_to_fp32(v); }
inline float to_f32(ggml_bf16_t v) { return ggml_bf16_to_fp32(v); }
inline float to_f32(float v) { return v; }

// NW weight rows against NX rows of x over `depth` values: NW x NX sums of eight
// lanes, each summed across at the end. Three by four fills the sixteen vector
// registers: twelve sums, three widened weight vectors and one of x.
template <class W, int NW, int NX>
__attribute__((target("avx2,fma,f16c"))) void pass(const W* w, int64_t ldw, const float* x, int64_t ldx,
                                                    int64_t depth, float* y, int64_t ldy, bool add) {
    // Unrolled, so that the sums live in registers.
    __m256 acc[NW][NX];
#pragma GCC unroll 4
    for (int j = 0; j < NW; ++j)
#pragma GCC unroll 4
        for (int i = 0; i < NX; ++i) acc[j][i] = _mm256_setzero_ps();
    const int64_t d8 = depth / 8 * 8;
    for (int64_t k = 0; k < d8; k += 8) {
        __m256 wv[NW];
#pragma GCC unroll 4
        for (int j = 0; j < NW; ++j)
            wv[j] = load8(w + j * ldw + k);
#pragma GCC unroll 4
        for (int i = 0; i < NX; ++i) {
            const __m256 xv = _mm256_loadu_ps(x + i * ldx + k);
#pragma GCC unroll 4
            for (int j = 0; j < NW; ++j) acc[j][i] = _mm256_fmadd_ps(wv[j], xv, acc[j][i]);
        }
    }
    // A weight row's four sums across their lanes at once, rows of x past NX as zeros:
    // every result is summed in the same order, whatever NX is.
    const __m256 zero = _mm256_setzero_ps();
#pragma GCC unroll 4
    for (int j = 0; j < NW; ++j) {
        const __m256 h01 = _mm256_hadd_ps(acc[j][0], NX > 1 ? acc[j][NX > 1 ? 1 : 0] : zero);
        const __m256 h23 =
            _mm256_hadd_ps(NX > 2 ? acc[j][NX > 2 ? 2 : 0] : zero, NX > 3 ? acc[j][NX > 3 ? 3 : 0] : zero);
        const __m256 h = _mm256_hadd_ps(h01, h23);
        alignas(16) float sums[4];
        _mm_store_ps(sums, _mm_add_ps(_mm256_castps256_ps128(h), _mm256_extractf128_ps(h, 1)));
#pragma GCC unroll 4
        for (int i = 0; i < NX; ++i) {
            float s = sums[i];
            for (int64_t k = d8; k < depth; ++k) s += to_f32(w[j * ldw + k]) * x[i * ldx + k];
            float& out = y[i * ldy + j];
            out = add ? out + s : s;
        }
    }
}

template <class W>
using Pass = void (*)(const W*, int64_t, const float*, int64_t, int64_t, float*, int64_t, bool);

template <class W>
constexpr Pass<W> kPasses[3][4] = {
    {pass<W, 1, 1>, pass<W, 1, 2>, pass<W, 1, 3>, pass<W, 1, 4>},
    {pass<W, 2, 1>, pass<W, 2, 2>, pass<W, 2, 3>, pass<W, 2, 4>},
    {pass<W, 3, 1>, pass<W, 3, 2>, pass<W, 3, 3>, pass<W, 3, 4>},
};

template <class W>
void tile(const W* w, int64_t ldw, int64_t K, int64_t cols, const float* x, int64_t ldx, int64_t rows, float* y,
          int64_t ldy) {
    for (int64_t k0 = 0; k0 < K; k0 += kDepth) {
        const int64_t depth = std::min(kDepth, K - k0);
        for (int64_t t = 0; t < rows; t += 4) {
            const int64_t nx = std::min<int64_t>(4, rows - t);
            for (int64_t n = 0; n < cols; n += 3) {
                const int64_t nw = std::min<int64_t>(3, cols - n);
                kPasses<W>[nw - 1][nx - 1](w + n * ldw + k0, ldw, x + t * ldx + k0, ldx, depth, y + t * ldy + n,
                                           ldy, k0 > 0);
            }
        }
    }
}
#endif

// tile() where this CPU has its instructions; callers check f16_gemm_usable() first.
template <class W>
void any_tile(const W* w, int64_t ldw, int64_t K, int64_t cols, const float* x, int64_t ldx, int64_t rows, float* y,
              int64_t ldy) {
#if defined(__x86_64__)
    tile(w, ldw, K, cols, x, ldx, rows, y, ldy);
#else
    (void)w, (void)ldw, (void)K, (void)cols, (void)x, (void)ldx, (void)rows, (void)y, (void)ldy;
#endif
}

}  // namespace

bool f16_gemm_usable() {
#if defined(__x86_64__)
    return kernel_avx2();
#else
    return false;
#endif
}

void f16_gemm_tile(const ggml_fp16_t* w, int64_t ldw, int64_t K, int64_t cols, const float* x, int64_t ldx,
                   int64_t rows, float* y, int64_t ldy) {
    any_tile(w, ldw, K, cols, x, ldx, rows, y, ldy);
}

void bf16_gemm_tile(const ggml_bf16_t* w, int64_t ldw, int64_t K, int64_t cols, const float* x, int64_t ldx,
                    int64_t rows, float* y, int64_t ldy) {
    any_tile(w, ldw, K, cols, x, ldx, rows, y, ldy);
}

void f32_gemm_tile(const float* w, int64_t ldw, int64_t K, int64_t cols, const float* x, int64_t ldx, int64_t rows,
                   float* y, int64_t ldy) {
    any_tile(w, ldw, K, cols, x, ldx, rows, y, ldy);
}

}  // namespace transcribe::graph
