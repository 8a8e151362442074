#pragma once
// Products of a Q8_0 weight by many activation rows in integers: the rows are
// quantised per block of 32 (an F32 scale and 32 signed bytes, as Q8_0 holds
// a weight), each block's byte products summed as 32-bit integers, and only
// the block sums scaled as floats. A tile of the weight is read in groups of
// eight rows, four bytes of each row side by side, so one 32-byte load serves
// eight outputs and the products need no sums across lanes: the layout of a
// grouped weight (q8_groups.hpp), which is read where it lies; a tile of any
// other is laid out so first.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace transcribe::graph {

// Whether this CPU has the instructions the products here run on.
bool q8_gemm_usable();

// Bytes a packed tile of `cols` weight rows, K wide, takes.
size_t q8_packed_bytes(int64_t K, int64_t cols);

// Rows [n0, n0 + cols) of a Q8_0 weight (ggml's layout, rows ld bytes apart)
// into `out` (q8_packed_bytes long) in groups of eight, the last padded with
// zeros; whole groups take the bytes their rows took.
void q8_pack_rows(const uint8_t* w, size_t ld, int64_t K, int64_t n0, int64_t cols, uint8_t* out);

// The activation rows of a tile, quantised: row r's K bytes from q + r * K,
// its K / 32 scales from d + r * (K / 32).
struct Q8Rows {
    std::vector<int8_t> q;
    std::vector<float> d;
};

// `rows` F32 rows of K (ld floats apart) into out.
// x's nb blocks of 32 as int8 with one F32 scale each (amax / 127), the
// same bytes on every path.
void q8_quantise_blocks(const float* x, int64_t nb, int8_t* q, float* d);

void q8_quantise_rows(const float* x, size_t ld, int64_t K, int64_t rows, Q8Rows& out);

// The instruction paths of the products: AVX2's multiply of unsigned by signed
// bytes, vpdpbusd in its AVX-512 (on YMM) and AVX-VNNI forms, and vpdpbusd
// emulated in AVX2, which runs the VNNI kernel where the CPU has no VNNI. All
// give the same bytes.
enum class Q8Path { avx2, emulated_vnni, avx_vnni, avx512_vnni };

bool q8_path_usable(Q8Path path);

// q8_gemm_tile on the given path, which must be usable.
void q8_gemm_tile_on(Q8Path path, const uint8_t* packed, int64_t K, int64_t cols, const Q8Rows& x, int64_t rows,
                     float* y, int64_t ldy);

// y[t * ldy + n] = sum over k of w[n][k] x[t][k] for t < rows, n < cols: the
// packed tile against the quantised rows. Each result is computed the same
// way wherever it falls in the tile, on the fastest path this CPU has.
void q8_gemm_tile(const uint8_t* packed, int64_t K, int64_t cols, const Q8Rows& x, int64_t rows, float* y,
                  int64_t ldy);

}  // namespace transcribe::graph
