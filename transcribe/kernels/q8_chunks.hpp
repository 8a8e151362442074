#pragma once
// The one transposition both interleaved Q8_0 layouts make: eight rows' 32
// bytes of one block into eight chunks of four bytes a row side by side (row
// 0's first four, row 1's first four, ...), so that one 32-byte load serves
// eight rows.

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace transcribe::graph {

inline constexpr int kChunkRows = 8;

// rows[r] points at row r's 32 bytes; out receives 256.
inline void interleave_chunks_portable(const uint8_t* const* rows, uint8_t* out) {
    for (int r = 0; r < kChunkRows; ++r)
        for (int c = 0; c < 8; ++c) std::memcpy(out + (c * kChunkRows + r) * 4, rows[r] + c * 4, 4);
}

#if defined(__x86_64__)
// The same as one 8 x 8 transpose of 32-bit lanes.
__attribute__((target("avx2"))) inline void interleave_chunks_avx2(const uint8_t* const* rows, uint8_t* out) {
    __m256 r[kChunkRows], t[kChunkRows], s[kChunkRows];
    for (int i = 0; i < kChunkRows; ++i)
        r[i] = _mm256_castsi256_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[i])));
    for (int i = 0; i < 4; ++i) {
        t[2 * i] = _mm256_unpacklo_ps(r[2 * i], r[2 * i + 1]);
        t[2 * i + 1] = _mm256_unpackhi_ps(r[2 * i], r[2 * i + 1]);
    }
    for (int k = 0; k < kChunkRows; k += 4) {
        s[k + 0] = _mm256_shuffle_ps(t[k + 0], t[k + 2], 0x44);
        s[k + 1] = _mm256_shuffle_ps(t[k + 0], t[k + 2], 0xEE);
        s[k + 2] = _mm256_shuffle_ps(t[k + 1], t[k + 3], 0x44);
        s[k + 3] = _mm256_shuffle_ps(t[k + 1], t[k + 3], 0xEE);
    }
    auto* chunks = reinterpret_cast<__m256i*>(out);
    for (int c = 0; c < 4; ++c) {
        _mm256_storeu_si256(chunks + c, _mm256_castps_si256(_mm256_permute2f128_ps(s[c], s[c + 4], 0x20)));
        _mm256_storeu_si256(chunks + c + 4, _mm256_castps_si256(_mm256_permute2f128_ps(s[c], s[c + 4], 0x31)));
    }
}
#endif

}  // namespace transcribe::graph
