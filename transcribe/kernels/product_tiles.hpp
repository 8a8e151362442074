#pragma once
// How the products of this folder cut their work into tiles and share the
// tiles out over a node's threads. The cut depends on the shapes alone, so that
// every thread count computes the same tiles and gives the same bytes.

#include <ggml.h>

#include <algorithm>
#include <atomic>
#include <cstdint>

namespace transcribe::graph {

// The items [begin, end) of `count` that thread ith of nth computes.
struct Share {
    int64_t begin, end;
};
inline Share share_of(int64_t count, int ith, int nth) {
    const int64_t per = count / nth, extra = count % nth;
    const int64_t begin = ith * per + std::min<int64_t>(ith, extra);
    return {begin, begin + per + (ith < extra ? 1 : 0)};
}

// How a product is cut into tiles (rows of x by output features), one sgemm
// call each, shared out over the threads. The library's result for an element
// depends on where it falls in its call (the last columns of a call are
// computed otherwise), so the cut depends on the shapes alone: every thread
// count computes the same calls and gives the same bytes. Tiles are large
// enough that packing the operands again per tile costs a few percent, and
// made smaller where a product would otherwise give the threads few tiles.
struct Tiles {
    int64_t rows, row_tiles, cols, col_tiles, batches;
    int64_t count() const { return row_tiles * col_tiles * batches; }
};

inline Tiles tiles_of(int64_t T, int64_t N, int64_t batches) {
    constexpr int64_t kMaxRows = 512, kMinRows = 128, kMaxCols = 256, kMinCols = 128, kEnough = 32;
    Tiles t{};
    t.batches = batches;
    int64_t row_pieces = (T + kMaxRows - 1) / kMaxRows;
    const auto cut_rows = [&] {
        t.rows = std::min(T, ((T + row_pieces - 1) / row_pieces + 15) / 16 * 16);
        t.row_tiles = (T + t.rows - 1) / t.rows;
    };
    cut_rows();
    // Not counting the batch: one item of a batch is cut as it is alone. Rows are
    // cut finer before features: a narrower tile packs its rows of x once more, a
    // shorter one only its weight rows. Nine tiles (Whisper small's 768 features
    // by 1500 rows) held four threads to 3.1 times one thread's speed; 36, to 3.5,
    // at 1 % more time on one thread.
    const int64_t widest = (N + kMaxCols - 1) / kMaxCols;
    while (widest * t.row_tiles < kEnough && t.rows >= 2 * kMinRows) {
        row_pieces *= 2;
        cut_rows();
    }
    t.cols = kMaxCols;
    while (t.cols > kMinCols && ((N + t.cols - 1) / t.cols) * t.row_tiles < kEnough) t.cols /= 2;
    t.cols = std::min(t.cols, N);
    t.col_tiles = (N + t.cols - 1) / t.cols;
    return t;
}

// Where tile u of a product lies: its features [n0, n0 + cols) and rows
// [t0, t0 + rows) of batch item (i2, i3), its rows of x and of dst. Tiles of one
// range of features come one after another (ct), so that a thread that widens or
// packs a range does it once.
struct TilePlace {
    int64_t ct, n0, cols, t0, rows, i2;
    const float* xs;
    float* ds;
};

inline TilePlace place_of(const Tiles& tiles, int64_t u, const ggml_tensor* x, const ggml_tensor* dst) {
    TilePlace p{};
    p.ct = u / (tiles.row_tiles * tiles.batches);
    const int64_t batch = u / tiles.row_tiles % tiles.batches, rt = u % tiles.row_tiles;
    const int64_t N = dst->ne[0], T = x->ne[1], B2 = x->ne[2];
    p.n0 = p.ct * tiles.cols;
    p.cols = std::min(tiles.cols, N - p.n0);
    p.t0 = rt * tiles.rows;
    p.rows = std::min(tiles.rows, T - p.t0);
    p.i2 = batch % B2;
    const int64_t i3 = batch / B2;
    p.xs = reinterpret_cast<const float*>(static_cast<const char*>(x->data) + p.t0 * x->nb[1] + p.i2 * x->nb[2] +
                                          i3 * x->nb[3]);
    p.ds = reinterpret_cast<float*>(static_cast<char*>(dst->data) + p.t0 * dst->nb[1] + p.i2 * dst->nb[2] +
                                    i3 * dst->nb[3]) +
           p.n0;
    return p;
}

// Rows of x up to which an F32 weight is read as stored rather than by the BLAS,
// and an F16 one. Past 512 rows (Whisper's 1500) the library's packing pays for
// itself: Whisper base's encoder took some 9 % longer at one thread read as
// stored, though 19 % less at four.
inline constexpr int64_t kFewRows = 128;
inline constexpr int64_t kF16Rows = 512;

// A product whose weight is read as stored computes each result the same way
// wherever it falls (f16_gemm.hpp), and threads take its tiles in turn rather
// than a share fixed beforehand: one that other work on the machine holds up
// leaves its tiles to the others. Against few rows the tiles are narrow, so
// there are enough to go round: 48 features, a multiple of the kernel's three,
// give Parakeet's 1024-feature products on short clips 22 tiles. Against many,
// narrow tiles would read x's rows from the third-level cache once more for
// every 48 features (a tenth of Whisper base's encoder time at one thread).
inline constexpr int64_t kTakenCols = 48;

inline Tiles taken_tiles_of(int64_t T, int64_t N, int64_t batches) {
    Tiles t = tiles_of(T, N, batches);
    if (T > kFewRows) return t;
    t.cols = std::min(kTakenCols, N);
    t.col_tiles = (N + t.cols - 1) / t.cols;
    return t;
}

// The next tile a node's threads take, counted in two spare words of the node's
// operation parameters (ggml zeroes them; a custom node's own take the first 24
// bytes). The last thread to leave sets them back to zero: the node's next
// compute starts only after a barrier.
class TileQueue {
public:
    explicit TileQueue(ggml_tensor* node) : next_(node->op_params[kWords - 2]), left_(node->op_params[kWords - 1]) {}
    int64_t take() { return next_.fetch_add(1, std::memory_order_relaxed); }
    void leave(int nth) {
        if (left_.fetch_add(1, std::memory_order_acq_rel) + 1 != nth) return;
        next_.store(0, std::memory_order_relaxed);
        left_.store(0, std::memory_order_relaxed);
    }

private:
    static constexpr int kWords = GGML_MAX_OP_PARAMS / sizeof(int32_t);
    static_assert(kWords >= 8, "room past a custom node's own parameters");
    std::atomic_ref<int32_t> next_, left_;
};

// The bias b (if any), from feature n0 on, added to a tile's rows of dst (ld floats apart).
inline void add_bias(float* ds, int64_t rows, int64_t cols, int64_t ld, const ggml_tensor* b, int64_t n0) {
    if (b == nullptr) return;
    const float* bias = static_cast<const float*>(b->data) + n0;
    for (int64_t t = 0; t < rows; ++t)
        for (int64_t n = 0; n < cols; ++n) ds[t * ld + n] += bias[n];
}

}  // namespace transcribe::graph
