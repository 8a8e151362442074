#include "kernels/q8_linear.hpp"

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/backend.hpp"
#include "kernels/blas_product.hpp"
#include "kernels/product_tiles.hpp"
#include "kernels/q8_gemm.hpp"
#include "kernels/q8_groups.hpp"

namespace transcribe::graph {
namespace {

// Features [n0, n0 + cols) of w in groups of eight: where they lie, for a grouped
// weight's whole groups; else laid out into `packed`.
const uint8_t* tile_groups(const ggml_tensor* w, int64_t n0, int64_t cols, std::vector<uint8_t>& packed) {
    const int64_t K = w->ne[0], N = w->ne[1];
    const auto* base = static_cast<const uint8_t*>(w->data);
    const size_t ld = w->nb[1];
    if (!q8_grouped(w)) {
        packed.resize(q8_packed_bytes(K, cols));
        q8_pack_rows(base, ld, K, n0, cols, packed.data());
        return packed.data();
    }
    // Tiles start at a multiple of eight features; rows past the last whole group keep ggml's layout.
    GGML_ASSERT(n0 % kGroupRows == 0);
    const int64_t whole = N / kGroupRows * kGroupRows;
    if (n0 + cols <= whole) return base + n0 * ld;
    packed.resize(q8_packed_bytes(K, cols));
    const size_t grouped = static_cast<size_t>(whole - n0) * ld;
    std::memcpy(packed.data(), base + n0 * ld, grouped);
    q8_pack_rows(base, ld, K, whole, n0 + cols - whole, packed.data() + grouped);
    return packed.data();
}

// blas_linear_op for a Q8_0 weight in integers (q8_gemm.hpp): the same tiles,
// a thread packing each of its tiles of features once (none, for a grouped
// weight) and quantising each range of rows of x once.
void q8_linear_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* x = dst->src[1];
    const ggml_tensor* b = dst->src[2];
    const int64_t K = w->ne[0], N = w->ne[1], T = x->ne[1], B2 = x->ne[2];
    if (N == 0 || T == 0) return;
    // Where every tile is a range of features of its own, taking tiles in turn packs no range twice.
    const bool one_range_a_tile = tiles_of(T, N, B2 * x->ne[3]).row_tiles * B2 * x->ne[3] == 1;
    const Tiles tiles = one_range_a_tile ? taken_tiles_of(T, N, 1) : tiles_of(T, N, B2 * x->ne[3]);
    const auto [u0, u1] = one_range_a_tile ? Share{0, tiles.count()} : share_of(tiles.count(), ith, nth);
    TileQueue queue(dst);
    thread_local std::vector<uint8_t> packed;
    thread_local Q8Rows xq;
    const uint8_t* groups = nullptr;
    int64_t packed_tile = -1, quantised = -1;  // the tile of features in `groups`, the rows in `xq`
    for (int64_t u = one_range_a_tile ? queue.take() : u0; u < u1; u = one_range_a_tile ? queue.take() : u + 1) {
        const auto [ct, n0, cols, t0, rows, i2, xs, ds] = place_of(tiles, u, x, dst);
        if (packed_tile != ct) {
            groups = tile_groups(w, n0, cols, packed);
            packed_tile = ct;
        }
        if (quantised != u % (tiles.row_tiles * tiles.batches)) {
            q8_quantise_rows(xs, x->nb[1] / sizeof(float), K, rows, xq);
            quantised = u % (tiles.row_tiles * tiles.batches);
        }
        q8_gemm_tile(groups, K, cols, xq, rows, ds, N);
        add_bias(ds, rows, cols, N, b, n0);
    }
    if (one_range_a_tile) queue.leave(nth);
}

}  // namespace

ggml_tensor* q8_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x) {
    return product_node(ctx, w, b, x, q8_linear_op);
}

namespace {
[[maybe_unused]] const bool counted = backend::set_custom_work(q8_linear_op, product_work);
}  // namespace

}  // namespace transcribe::graph
