#include "kernels/q8_linear.hpp"

#include <cstdint>
#include <vector>

#include "core/backend.hpp"
#include "kernels/blas_product.hpp"
#include "kernels/product_tiles.hpp"
#include "kernels/q8_gemm.hpp"

namespace transcribe::graph {
namespace {

// blas_linear_op for a Q8_0 weight in integers (q8_gemm.hpp): the same tiles,
// a thread packing each of its tiles of features once and quantising each
// range of rows of x once.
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
    int64_t packed_tile = -1, quantised = -1;  // the tile of features now in `packed`, the rows in `xq`
    for (int64_t u = one_range_a_tile ? queue.take() : u0; u < u1; u = one_range_a_tile ? queue.take() : u + 1) {
        const auto [ct, n0, cols, t0, rows, i2, xs, ds] = place_of(tiles, u, x, dst);
        if (packed_tile != ct) {
            packed.resize(q8_packed_bytes(K, cols));
            q8_pack_rows(static_cast<const uint8_t*>(w->data), w->nb[1], K, n0, cols, packed.data());
            packed_tile = ct;
        }
        if (quantised != u % (tiles.row_tiles * tiles.batches)) {
            q8_quantise_rows(xs, x->nb[1] / sizeof(float), K, rows, xq);
            quantised = u % (tiles.row_tiles * tiles.batches);
        }
        q8_gemm_tile(packed.data(), K, cols, xq, rows, ds, N);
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
