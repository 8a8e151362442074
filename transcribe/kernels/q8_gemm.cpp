#include "kernels/q8_gemm.hpp"

#include <ggml.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "core/avx2_parts.hpp"
#include "kernels/cpu_path.hpp"
#include "kernels/q8_chunks.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace transcribe::graph {
namespace {

constexpr int64_t kBlock = 32;              // values a Q8_0 block holds
constexpr size_t kBlockBytes = 2 + kBlock;  // its F16 scale and bytes
constexpr int64_t kRows = 8;                // weight rows of a group
constexpr int64_t kChunk = 4;               // bytes of a row side by side
// A packed group's block: the eight rows' F16 scales, then 32 bytes of each
// row in chunks of four (row 0's first four, row 1's first four, ...): the 272
// bytes ggml's eight blocks take, laid out as a grouped weight (q8_groups.hpp)
// is, so a weight stored grouped is read where it lies.
constexpr size_t kBytesAt = kRows * sizeof(uint16_t);  // past the scales
constexpr size_t kPackedBlock = kBytesAt + kRows * kBlock;

int64_t groups_of(int64_t cols) { return (cols + kRows - 1) / kRows; }

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) void quantise_avx2(const float* x, int64_t nb, int8_t* q, float* d) {
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256i order = _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7);
    for (int64_t b = 0; b < nb; ++b) {
        const float* xb = x + b * kBlock;
        __m256 v[4];
        __m256 m = _mm256_setzero_ps();
        for (int i = 0; i < 4; ++i) {
            v[i] = _mm256_loadu_ps(xb + 8 * i);
            m = _mm256_max_ps(_mm256_andnot_ps(sign, v[i]), m);
        }
        __m128 h = _mm_max_ps(_mm256_castps256_ps128(m), _mm256_extractf128_ps(m, 1));
        h = _mm_max_ps(h, _mm_movehl_ps(h, h));
        const float amax = _mm_cvtss_f32(_mm_max_ss(h, _mm_movehdup_ps(h)));
        d[b] = amax / 127.0f;
        const __m256 id = _mm256_set1_ps(amax > 0.0f ? 127.0f / amax : 0.0f);
        __m256i qi[4];
        for (int i = 0; i < 4; ++i) qi[i] = _mm256_cvtps_epi32(_mm256_mul_ps(v[i], id));
        const __m256i bytes = _mm256_packs_epi16(_mm256_packs_epi32(qi[0], qi[1]), _mm256_packs_epi32(qi[2], qi[3]));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(q + b * kBlock), _mm256_permutevar8x32_epi32(bytes, order));
    }
}

// The step that adds a chunk's products into eight 32-bit lanes: four bytes of
// an activation row broadcast (xb) against four bytes of each of eight weight
// rows (w). Every step gives the same sums, so every path the same bytes.
//
// AVX2: the signs moved onto the weight's bytes (the multiply takes unsigned by
// signed), pairs summed in 16 bits (|a pair| < 2^15, so exactly), then in 32.
struct MaddubsStep {
    static constexpr bool kOffset = false;
    static uint32_t x_bits(uint32_t chunk) { return chunk; }
    __attribute__((target("avx2"), always_inline)) static inline __m256i weight(__m256i w) {
        return _mm256_abs_epi8(w);
    }
    __attribute__((target("avx2"), always_inline)) static inline __m256i dot(__m256i acc, __m256i xb, __m256i w,
                                                                              __m256i aw) {
        const __m256i xs = _mm256_sign_epi8(xb, w);
        return _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_maddubs_epi16(aw, xs), _mm256_set1_epi16(1)));
    }
};

// vpdpbusd takes unsigned by signed bytes and sums each four into 32 bits: x
// goes in offset by 128 (its sign bit flipped), and the block's correction,
// 128 times the sum of the weight's bytes, comes off afterwards. In asm so that
// the one kernel template, compiled for AVX2, takes each form of the
// instruction (ymm0-15 only, which both encodings reach).
struct DpbusdOffset {
    static constexpr bool kOffset = true;
    static uint32_t x_bits(uint32_t chunk) { return chunk ^ 0x80808080u; }
    __attribute__((target("avx2"), always_inline)) static inline __m256i weight(__m256i w) { return w; }
};

struct AvxVnniStep : DpbusdOffset {
    __attribute__((target("avx2"), always_inline)) static inline __m256i dot(__m256i acc, __m256i xb, __m256i w,
                                                                              __m256i) {
        __asm__("%{vex%} vpdpbusd %2, %1, %0" : "+x"(acc) : "x"(xb), "x"(w));
        return acc;
    }
};

struct Avx512VnniStep : DpbusdOffset {
    __attribute__((target("avx2"), always_inline)) static inline __m256i dot(__m256i acc, __m256i xb, __m256i w,
                                                                              __m256i) {
        __asm__("%{evex%} vpdpbusd %2, %1, %0" : "+x"(acc) : "x"(xb), "x"(w));
        return acc;
    }
};

// vpdpbusd in AVX2, exactly: u8 x s8 products widened to 16 bits (each fits),
// pairs summed into 32 bits, then the pairs of pairs. Lets a CPU without VNNI
// run the offset kernel: its layout, offsets and corrections.
struct EmulatedDpbusdStep : DpbusdOffset {
    __attribute__((target("avx2"), always_inline)) static inline __m256i dot(__m256i acc, __m256i xb, __m256i w,
                                                                              __m256i) {
        const __m256i ones = _mm256_set1_epi16(1);
        const __m256i lo = _mm256_madd_epi16(
            _mm256_mullo_epi16(_mm256_cvtepu8_epi16(_mm256_castsi256_si128(xb)),
                               _mm256_cvtepi8_epi16(_mm256_castsi256_si128(w))),
            ones);
        const __m256i hi = _mm256_madd_epi16(
            _mm256_mullo_epi16(_mm256_cvtepu8_epi16(_mm256_extracti128_si256(xb, 1)),
                               _mm256_cvtepi8_epi16(_mm256_extracti128_si256(w, 1))),
            ones);
        // hadd leaves the fours in the order 0 1 4 5 | 2 3 6 7.
        const __m256i fours =
            _mm256_permutevar8x32_epi32(_mm256_hadd_epi32(lo, hi), _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7));
        return _mm256_add_epi32(acc, fours);
    }
};

// R activation rows against one packed group: per block, each chunk of four
// bytes of a row broadcast to the eight lanes and its products with the
// weight's chunk summed by the step into 32-bit lanes; the block's sums then
// scaled by both scales.
template <class Step, int R>
__attribute__((target("avx2,fma,f16c"))) void group_rows(const uint8_t* g, const int32_t* corr, int64_t nb,
                                                    const int8_t* const* xq, const float* const* xd, float* const* y,
                                                    int64_t width) {
    __m256 acc[R];
    for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
    for (int64_t b = 0; b < nb; ++b) {
        const uint8_t* blk = g + b * kPackedBlock;
        const __m256 dw = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blk)));
        const uint8_t* bytes = blk + kBytesAt;
        __m256i sums[R];
        for (int r = 0; r < R; ++r) sums[r] = _mm256_setzero_si256();
#pragma GCC unroll 8
        for (int64_t c = 0; c < kBlock / kChunk; ++c) {
            const __m256i wv = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + c * 32));
            const __m256i aw = Step::weight(wv);
            for (int r = 0; r < R; ++r) {
                uint32_t chunk;
                std::memcpy(&chunk, xq[r] + b * kBlock + c * kChunk, sizeof chunk);
                sums[r] = Step::dot(sums[r], _mm256_set1_epi32(static_cast<int32_t>(Step::x_bits(chunk))), wv, aw);
            }
        }
        if constexpr (Step::kOffset) {
            const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(corr + b * kRows));
            for (int r = 0; r < R; ++r) sums[r] = _mm256_sub_epi32(sums[r], c);
        }
        for (int r = 0; r < R; ++r)
            acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(sums[r]), _mm256_mul_ps(dw, _mm256_set1_ps(xd[r][b])), acc[r]);
    }
    for (int r = 0; r < R; ++r) {
        if (width == kRows) {
            _mm256_storeu_ps(y[r], acc[r]);
        } else {
            float lanes[kRows];
            _mm256_storeu_ps(lanes, acc[r]);
            std::memcpy(y[r], lanes, static_cast<size_t>(width) * sizeof(float));
        }
    }
}

// Rows [t0, t0 + R) of the tile against groups [g0, g1), whose corrections
// (for an offset step) start at corr.
template <class Step, int R>
__attribute__((target("avx2,fma,f16c"))) void tile_rows(const uint8_t* packed, const int32_t* corr, int64_t K,
                                                   int64_t cols, const Q8Rows& x, int64_t t0, int64_t g0, int64_t g1,
                                                   float* y, int64_t ldy) {
    const int64_t nb = K / kBlock;
    const int8_t* xq[R];
    const float* xd[R];
    for (int r = 0; r < R; ++r) {
        xq[r] = x.q.data() + (t0 + r) * K;
        xd[r] = x.d.data() + (t0 + r) * nb;
    }
    for (int64_t g = g0; g < g1; ++g) {
        float* yr[R];
        for (int r = 0; r < R; ++r) yr[r] = y + (t0 + r) * ldy + g * kRows;
        const int32_t* c = Step::kOffset ? corr + (g - g0) * nb * kRows : nullptr;
        group_rows<Step, R>(packed + static_cast<size_t>(g * nb) * kPackedBlock, c, nb, xq, xd, yr,
                            std::min(kRows, cols - g * kRows));
    }
}

// 128 times each row's sum of its 32 bytes of each block of groups [g0, g1),
// eight a block, from the interleaved chunks (lane r of every chunk is row r's).
__attribute__((target("avx2"))) void corrections(const uint8_t* packed, int64_t nb, int64_t g0, int64_t g1,
                                                 int32_t* out) {
    const __m256i ones8 = _mm256_set1_epi8(1), ones16 = _mm256_set1_epi16(1);
    for (int64_t i = 0; i < (g1 - g0) * nb; ++i) {
        const uint8_t* chunks = packed + static_cast<size_t>(g0 * nb + i) * kPackedBlock + kBytesAt;
        __m256i sum = _mm256_setzero_si256();
        for (int64_t c = 0; c < kBlock / kChunk; ++c) {
            const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(chunks + c * 32));
            sum = _mm256_add_epi32(sum, _mm256_madd_epi16(_mm256_maddubs_epi16(ones8, w), ones16));
        }
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i * kRows), _mm256_slli_epi32(sum, 7));
    }
}

template <class Step>
void gemm_tile(const uint8_t* packed, int64_t K, int64_t cols, const Q8Rows& x, int64_t rows, float* y,
               int64_t ldy) {
    // Groups a few at a time, as many as stay in the core's cache while every
    // row passes them; a row's bytes stay in the nearest one across the groups.
    const int64_t nb = K / kBlock;
    const size_t group_bytes = static_cast<size_t>(nb) * kPackedBlock;
    const int64_t per = std::max<int64_t>(1, static_cast<int64_t>((size_t{96} << 10) / group_bytes));
    const int64_t groups = groups_of(cols);
    // An offset step's corrections, worked out as the groups come into the cache: a
    // pass over them for all the rows that follow.
    thread_local std::vector<int32_t> corr;
    if (Step::kOffset && corr.size() < static_cast<size_t>(per * nb * kRows))
        corr.resize(static_cast<size_t>(per * nb * kRows));
    for (int64_t g0 = 0; g0 < groups; g0 += per) {
        const int64_t g1 = std::min(groups, g0 + per);
        if constexpr (Step::kOffset) corrections(packed, nb, g0, g1, corr.data());
        const int32_t* c = corr.data();
        int64_t t = 0;
        for (; t + 5 <= rows; t += 5) tile_rows<Step, 5>(packed, c, K, cols, x, t, g0, g1, y, ldy);
        switch (rows - t) {
            case 4: tile_rows<Step, 4>(packed, c, K, cols, x, t, g0, g1, y, ldy); break;
            case 3: tile_rows<Step, 3>(packed, c, K, cols, x, t, g0, g1, y, ldy); break;
            case 2: tile_rows<Step, 2>(packed, c, K, cols, x, t, g0, g1, y, ldy); break;
            case 1: tile_rows<Step, 1>(packed, c, K, cols, x, t, g0, g1, y, ldy); break;
            default: break;
        }
    }
}
#endif

}  // namespace

bool q8_gemm_usable() {
#if defined(__x86_64__)
    return kernel_avx2();
#else
    return false;
#endif
}

size_t q8_packed_bytes(int64_t K, int64_t cols) {
    return static_cast<size_t>(groups_of(cols) * (K / kBlock)) * kPackedBlock;
}

namespace {

// Block b of the 8 rows at `rows` (ld bytes apart; a null row stands for one past the
// weight's end and packs as zeros): their scales, and where each row's bytes are.
void pack_scales(const uint8_t* const* rows, int64_t b, uint8_t* blk, const uint8_t** bytes) {
    static const uint8_t kZeros[kBlock] = {};
    for (int64_t r = 0; r < kRows; ++r) {
        const uint8_t* src = rows[r] != nullptr ? rows[r] + b * kBlockBytes : kZeros;
        std::memcpy(blk + r * sizeof(uint16_t), src, sizeof(uint16_t));
        bytes[r] = rows[r] != nullptr ? src + 2 : kZeros;
    }
}

template <bool kVector>
void pack_group(const uint8_t* const* rows, int64_t nb, uint8_t* g) {
    for (int64_t b = 0; b < nb; ++b) {
        uint8_t* blk = g + b * kPackedBlock;
        const uint8_t* bytes[kRows];
        pack_scales(rows, b, blk, bytes);
#if defined(__x86_64__)
        if constexpr (kVector) {
            interleave_chunks_avx2(bytes, blk + kBytesAt);
            continue;
        }
#endif
        interleave_chunks_portable(bytes, blk + kBytesAt);
    }
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void pack_group_avx2(const uint8_t* const* rows, int64_t nb, uint8_t* g) {
    pack_group<true>(rows, nb, g);
}
#endif

}  // namespace

void q8_pack_rows(const uint8_t* w, size_t ld, int64_t K, int64_t n0, int64_t cols, uint8_t* out) {
    const int64_t nb = K / kBlock;
    for (int64_t g = 0; g < groups_of(cols); ++g) {
        const uint8_t* rows[kRows];
        for (int64_t r = 0; r < kRows; ++r) {
            const int64_t n = g * kRows + r;
            rows[r] = n < cols ? w + (n0 + n) * ld : nullptr;
        }
        uint8_t* dst = out + static_cast<size_t>(g * nb) * kPackedBlock;
#if defined(__x86_64__)
        if (kernel_avx2()) {
            pack_group_avx2(rows, nb, dst);
            continue;
        }
#endif
        pack_group<false>(rows, nb, dst);
    }
}

void q8_quantise_blocks(const float* x, int64_t nb, int8_t* q, float* d) {
#if defined(__x86_64__)
    if (kernel_avx2()) {
        quantise_avx2(x, nb, q, d);
        return;
    }
#endif
    for (int64_t b = 0; b < nb; ++b) {
        const float* xb = x + b * kBlock;
        float amax = 0.0f;
        for (int64_t i = 0; i < kBlock; ++i) amax = std::max(amax, std::fabs(xb[i]));
        const float id = amax > 0.0f ? 127.0f / amax : 0.0f;
        d[b] = amax / 127.0f;
        for (int64_t i = 0; i < kBlock; ++i) q[b * kBlock + i] = static_cast<int8_t>(std::nearbyint(xb[i] * id));
    }
}

void q8_quantise_rows(const float* x, size_t ld, int64_t K, int64_t rows, Q8Rows& out) {
    const int64_t nb = K / kBlock;
    if (out.q.size() < static_cast<size_t>(rows * K)) out.q.resize(static_cast<size_t>(rows * K));
    if (out.d.size() < static_cast<size_t>(rows * nb)) out.d.resize(static_cast<size_t>(rows * nb));
    for (int64_t t = 0; t < rows; ++t) {
        q8_quantise_blocks(x + t * ld, nb, out.q.data() + t * K, out.d.data() + t * nb);
    }
}

bool q8_path_usable(Q8Path path) {
#if defined(__x86_64__)
    const platform::CpuFeatures& f = kernel_cpu();
    switch (path) {
        case Q8Path::avx2:
        case Q8Path::emulated_vnni: return kernel_avx2();
        case Q8Path::avx_vnni: return kernel_avx2() && f.avx_vnni;
        case Q8Path::avx512_vnni: return kernel_avx2() && f.avx512_vnni && f.avx512vl;
    }
#endif
    (void)path;
    return false;
}

void q8_gemm_tile_on(Q8Path path, const uint8_t* packed, int64_t K, int64_t cols, const Q8Rows& x, int64_t rows,
                     float* y, int64_t ldy) {
#if defined(__x86_64__)
    switch (path) {
        case Q8Path::avx2: return gemm_tile<MaddubsStep>(packed, K, cols, x, rows, y, ldy);
        case Q8Path::emulated_vnni: return gemm_tile<EmulatedDpbusdStep>(packed, K, cols, x, rows, y, ldy);
        case Q8Path::avx_vnni: return gemm_tile<AvxVnniStep>(packed, K, cols, x, rows, y, ldy);
        case Q8Path::avx512_vnni: return gemm_tile<Avx512VnniStep>(packed, K, cols, x, rows, y, ldy);
    }
#endif
    (void)path, (void)packed, (void)K, (void)cols, (void)x, (void)rows, (void)y, (void)ldy;
}

void q8_gemm_tile(const uint8_t* packed, int64_t K, int64_t cols, const Q8Rows& x, int64_t rows, float* y,
                  int64_t ldy) {
    static constexpr Q8Path kFastestFirst[] = {Q8Path::avx512_vnni, Q8Path::avx_vnni, Q8Path::avx2};
    for (Q8Path path : kFastestFirst) {
        if (q8_path_usable(path)) return q8_gemm_tile_on(path, packed, K, cols, x, rows, y, ldy);
    }
}

}  // namespace transcribe::graph
