/*
 * Rewrites Q8_0 weights so that eight rows lie interleaved block by block, and provides the two
 * ways of reading the result: a row lookup back to floats, and integer sums against a quantised
 * activation row. Grouping converts whole groups first and sets the mark in the tensor's `extra`
 * last; that mark decides whether lookup_rows uses the grouped reader or ggml's. Rows after the
 * last whole group stay in ggml's layout, so the lookup handles both layouts within one weight.
 * grouped_sums covers whole groups and leaves those last rows to its caller.
 */
#include "kernels/q8_groups.hpp"

#include <algorithm>
#include <cstring>
#include <vector>

#include <immintrin.h>

#include "core/avx2_parts.hpp"
#include "core/backend.hpp"
#include "core/parallel_for.hpp"
#include "kernels/blas_product.hpp"
#include "kernels/cpu_path.hpp"
#include "kernels/q8_chunks.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace transcribe::graph {
namespace {

// 8 two-byte scales, 16 bytes, so a grouped block's row bytes start at offset 16.
constexpr size_t kScales = kGroupRows * sizeof(uint16_t);  // a grouped block's scales
// 8 * 34 = 272 bytes: 16 of scales and 256 of row bytes, exactly what the eight plain blocks took,
// which is what makes regrouping in place possible.
constexpr size_t kGroupBlock = kGroupRows * kQ8Bytes;      // and the whole of it
constexpr int64_t kChunk = 4;                              // bytes of a row taken at a time

// What `extra` points at on a grouped weight.
const char kGroupedMark = 0;

// Block b of a group's 8 rows (ggml's layout, ld bytes apart): their scales into
// the grouped block, and where each row's bytes are.
void block_scales(const uint8_t* rows, size_t ld, int64_t b, uint8_t* blk, const uint8_t** bytes) {
    for (int64_t r = 0; r < kGroupRows; ++r) {
        // Blocks are 34 bytes, so scales and bytes can lie at unaligned addresses; the scale is
        // therefore copied as raw F16 bits and never read through a typed pointer.
        const uint8_t* src = rows + r * ld + b * kQ8Bytes;
        std::memcpy(blk + r * sizeof(uint16_t), src, sizeof(uint16_t));
        // These point into `rows` and copy nothing, so the source must stay intact until the
        // interleaving that follows has run.
        bytes[r] = src + sizeof(uint16_t);
    }
}

// One group's bytes (8 rows of nb blocks, ggml's layout) into the grouped one.
void regroup_portable(const uint8_t* rows, int64_t nb, uint8_t* out) {
    for (int64_t b = 0; b < nb; ++b) {
        const uint8_t* bytes[kGroupRows];
        block_scales(rows, static_cast<size_t>(nb) * kQ8Bytes, b, out + b * kGroupBlock, bytes);
        interleave_chunks_portable(bytes, out + b * kGroupBlock + kScales);
    }
}

#if defined(__x86_64__)
// Chunk by chunk, the grouping of a vocabulary's embedding held a model's load
// for longer than a read of the whole file.
__attribute__((target("avx2"))) void regroup_avx2(const uint8_t* rows, int64_t nb, uint8_t* out) {
    for (int64_t b = 0; b < nb; ++b) {
        const uint8_t* bytes[kGroupRows];
        block_scales(rows, static_cast<size_t>(nb) * kQ8Bytes, b, out + b * kGroupBlock, bytes);
        interleave_chunks_avx2(bytes, out + b * kGroupBlock + kScales);
    }
}
#endif

// `rows` and `out` must not overlap: writing the first grouped block would overwrite plain blocks
// not yet read. group_range passes a copy when it works in place.
void regroup(const uint8_t* rows, int64_t nb, uint8_t* out) {
#if defined(__x86_64__)
    if (kernel_avx2()) return regroup_avx2(rows, nb, out);
#endif
    regroup_portable(rows, nb, out);
}

// Row r of a group, back as floats.
void ungroup_row(const uint8_t* group, int64_t nb, int64_t r, float* out) {
    for (int64_t b = 0; b < nb; ++b) {
        const uint8_t* blk = group + b * kGroupBlock;
        ggml_fp16_t h;
        std::memcpy(&h, blk + r * sizeof(uint16_t), sizeof h);
        const float d = ggml_fp16_to_fp32(h);
        for (int64_t c = 0; c < kQ8Block / kChunk; ++c) {
            // Chunk c of row r sits after the scales at (c * 8 + r) * 4. For row 3, chunk 2 that
            // is 16 + 19 * 4 = 92, so bytes 92 to 95 of the block hold the row's values 8 to 11.
            const auto* q = reinterpret_cast<const int8_t*>(blk + kScales + (c * kGroupRows + r) * kChunk);
            for (int64_t i = 0; i < kChunk; ++i) out[b * kQ8Block + c * kChunk + i] = d * static_cast<float>(q[i]);
        }
    }
}

void lookup_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* w = dst->src[0];
    const ggml_tensor* ids = dst->src[1];
    // `grouped` is N rounded down to whole groups: with N = 20 it is 16, and rows 16 to 19 are
    // still plain.
    const int64_t K = w->ne[0], N = w->ne[1], nb = K / kQ8Block, grouped = N / kGroupRows * kGroupRows;
    const auto* base = static_cast<const uint8_t*>(w->data);
    const auto to_float = ggml_get_type_traits(GGML_TYPE_Q8_0)->to_float;
    // Task ith takes every nth id, so tasks write separate output rows and need no locking.
    for (int64_t i = ith; i < ids->ne[0]; i += nth) {
        const int32_t id = *reinterpret_cast<const int32_t*>(static_cast<const char*>(ids->data) + i * ids->nb[0]);
        GGML_ASSERT(id >= 0 && id < N);
        float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + i * dst->nb[1]);
        // With N = 20, id 13 is row 5 of group 1, while id 18 is a plain row found at 18 * nb[1].
        // A group starts where its first row would have, since it fills the same bytes.
        if (id < grouped)
            ungroup_row(base + (id / kGroupRows) * kGroupRows * w->nb[1], nb, id % kGroupRows, out);
        else
            to_float(base + id * w->nb[1], out, K);
    }
}

// Work is counted as output floats, one per value dequantised.
double lookup_work(const ggml_tensor* node) { return static_cast<double>(ggml_nelements(node)); }

// The initialiser is run for its side effect, registering the work estimate for lookup_op; the
// bool itself is not read.
[[maybe_unused]] const bool counted = backend::set_custom_work(lookup_op, lookup_work);

#if defined(__x86_64__)
// R runs of len groups from group `from` against one activation row, one
// group of each run a pass, as the plain kernels read runs of rows.
template <int R>
__attribute__((target("avx2,fma,f16c"))) void group_runs(const uint8_t* w, int64_t nb, const int8_t* xq,
                                                       const float* xd, int64_t from, int64_t len, float* y) {
    const __m256i ones = _mm256_set1_epi16(1);
    const size_t gbytes = static_cast<size_t>(nb) * kGroupBlock;
    for (int64_t i = 0; i < len; ++i) {
        const uint8_t* g[R];
        // One group from every run is processed together, `len` groups apart, so R accumulators
        // advance over the same activation block. A `len` of 0 does nothing.
        for (int r = 0; r < R; ++r) g[r] = w + (from + r * len + i) * gbytes;
        __m256 acc[R];
        for (int r = 0; r < R; ++r) acc[r] = _mm256_setzero_ps();
        for (int64_t b = 0; b < nb; ++b) {
            const int8_t* xb = xq + b * kQ8Block;
            __m256i s[R];
            for (int r = 0; r < R; ++r) s[r] = _mm256_setzero_si256();
            for (int64_t c = 0; c < kQ8Block / kChunk; ++c) {
                int32_t four;
                std::memcpy(&four, xb + c * kChunk, sizeof four);
                // The same four activation bytes go to all eight lanes, and lane r meets row r's
                // four bytes, so every lane stays one row's sum.
                const __m256i xv = _mm256_set1_epi32(four);
                for (int r = 0; r < R; ++r) {
                    const __m256i wv = _mm256_loadu_si256(
                        reinterpret_cast<const __m256i*>(g[r] + b * kGroupBlock + kScales + c * kGroupRows * kChunk));
                    // Signs moved onto the activation, as the unsigned-by-signed multiply wants.
                    const __m256i p16 = _mm256_maddubs_epi16(_mm256_sign_epi8(wv, wv), _mm256_sign_epi8(xv, wv));
                    // The multiply adds neighbouring products in 16 bits with saturation. With
                    // activation bytes within -127 to 127 a pair reaches at most 2 * 128 * 127 =
                    // 32512, below 32767, so nothing is clipped. Multiplying by ones then joins
                    // the two pairs into one 32-bit sum per row.
                    s[r] = _mm256_add_epi32(s[r], _mm256_madd_epi16(p16, ones));
                }
            }
            const __m256 dx = _mm256_set1_ps(xd[b]);
            for (int r = 0; r < R; ++r) {
                const __m256 dw = _mm256_cvtph_ps(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(g[r] + b * kGroupBlock)));
                // A block's 32 products sum to at most about 520,000, which a float holds exactly,
                // so rounding enters only with the scales.
                acc[r] = _mm256_fmadd_ps(_mm256_cvtepi32_ps(s[r]), _mm256_mul_ps(dw, dx), acc[r]);
            }
        }
        for (int r = 0; r < R; ++r) _mm256_storeu_ps(y + (from + r * len + i) * kGroupRows, acc[r]);
    }
}

constexpr int kRuns = 4;
#endif

// Works a row at a time and overwrites y[0..7]. Its scales are multiplied in a different order
// from the vector path and without a fused add, so the last bits of a result can differ between
// the two.
void group_portable(const uint8_t* group, int64_t nb, const int8_t* xq, const float* xd, float* y) {
    for (int64_t r = 0; r < kGroupRows; ++r) {
        float s = 0.0f;
        for (int64_t b = 0; b < nb; ++b) {
            const uint8_t* blk = group + b * kGroupBlock;
            ggml_fp16_t h;
            std::memcpy(&h, blk + r * sizeof(uint16_t), sizeof h);
            int32_t acc = 0;
            for (int64_t c = 0; c < kQ8Block / kChunk; ++c) {
                const auto* q = reinterpret_cast<const int8_t*>(blk + kScales + (c * kGroupRows + r) * kChunk);
                for (int64_t k = 0; k < kChunk; ++k) acc += q[k] * xq[b * kQ8Block + c * kChunk + k];
            }
            s += static_cast<float>(acc) * ggml_fp16_to_fp32(h) * xd[b];
        }
        y[r] = s;
    }
}

}  // namespace

namespace {

// A non-null `extra` is refused, which keeps a marked weight from being interleaved twice.
// Contiguity makes nb[1] equal to nb * 34, so eight rows span exactly nb grouped blocks.
bool groupable(const ggml_tensor* src, const ggml_tensor* w) {
    if (w == nullptr || src == nullptr || w->type != GGML_TYPE_Q8_0 || w->extra != nullptr || !in_host_memory(w) ||
        w->view_src != nullptr || !ggml_is_contiguous(w) || w->ne[2] != 1 || w->ne[3] != 1 ||
        w->ne[0] % kQ8Block != 0 || w->ne[1] < kGroupRows)
        return false;
    return src == w || (src->type == w->type && ggml_are_same_shape(src, w) && ggml_is_contiguous(src) &&
                        in_host_memory(src));
}

int64_t groups_of(const ggml_tensor* w) { return w->ne[1] / kGroupRows; }

// Groups [g0, g1) of src into w; the call that ends at the last group also
// carries the rows past it, which keep ggml's layout.
void group_range(const ggml_tensor* src, ggml_tensor* w, int64_t g0, int64_t g1) {
    const int64_t nb = w->ne[0] / kQ8Block, groups = groups_of(w);
    const size_t gbytes = kGroupRows * w->nb[1];
    const bool in_place = src->data == w->data;
    // Scratch for one group, needed in place because regroup cannot read and write the same bytes.
    std::vector<uint8_t> rows(in_place ? gbytes : 0);
    const auto* from = static_cast<const uint8_t*>(src->data);
    auto* base = static_cast<uint8_t*>(w->data);
    for (int64_t g = g0; g < g1; ++g) {
        const uint8_t* in = from + g * gbytes;
        if (in_place) in = static_cast<const uint8_t*>(std::memcpy(rows.data(), in, gbytes));
        regroup(in, nb, base + g * gbytes);
    }
    // In place, the trailing rows are already where they belong. Otherwise exactly the range
    // ending at the last group copies them; with a multiple of eight rows the length is 0.
    if (!in_place && g1 == groups)
        std::memcpy(base + groups * gbytes, from + groups * gbytes, ggml_nbytes(w) - groups * gbytes);
}

void mark_grouped(ggml_tensor* w) { w->extra = const_cast<char*>(&kGroupedMark); }

}  // namespace

bool group_q8_rows_from(const ggml_tensor* src, ggml_tensor* w) {
    if (!groupable(src, w)) return false;
    group_range(src, w, 0, groups_of(w));
    mark_grouped(w);
    return true;
}

bool group_q8_rows(ggml_tensor* w) { return group_q8_rows_from(w, w); }

std::vector<bool> group_q8_rows_many(const std::vector<const ggml_tensor*>& from, const std::vector<ggml_tensor*>& to) {
    // Some 1 MiB of weights a piece: small enough that a vocabulary's embedding spreads over every load thread.
    constexpr size_t kPieceBytes = size_t{1} << 20;
    struct Piece {
        size_t i;
        int64_t g0, g1;
    };
    std::vector<bool> grouped(to.size(), false);
    std::vector<Piece> pieces;
    for (size_t i = 0; i < to.size(); ++i) {
        if (!groupable(from[i], to[i])) continue;
        grouped[i] = true;
        const int64_t groups = groups_of(to[i]);
        // With K = 1024 a row is 1088 bytes and a group 8704, giving 120 groups a piece. A group
        // larger than a piece would give 0, hence the minimum of 1, without which the loop below
        // would not advance.
        const int64_t per = std::max<int64_t>(1, static_cast<int64_t>(kPieceBytes / (kGroupRows * to[i]->nb[1])));
        for (int64_t g = 0; g < groups; g += per) pieces.push_back({i, g, std::min(groups, g + per)});
    }
    // Pieces cover disjoint groups, so they can run at once, and one piece per weight ends at its
    // last group and carries the trailing rows.
    parallel_for(pieces.size(), [&](size_t p) { group_range(from[pieces[p].i], to[pieces[p].i], pieces[p].g0, pieces[p].g1); });
    // Marks wait until the groups are written. A tensor must therefore appear just once in `to`: a
    // repeat would still look ungrouped when the pieces are made.
    for (size_t i = 0; i < to.size(); ++i)
        if (grouped[i]) mark_grouped(to[i]);
    return grouped;
}

bool adopt_q8_grouped(ggml_tensor* w) {
    if (w == nullptr || w->type != GGML_TYPE_Q8_0 || w->extra != nullptr || w->view_src != nullptr ||
        !ggml_is_contiguous(w) || w->ne[2] != 1 || w->ne[3] != 1 || w->ne[0] % kQ8Block != 0 ||
        w->ne[1] < kGroupRows)
        return false;
    // Here the bytes are trusted to be grouped; nothing in them can confirm it.
    if (in_host_memory(w)) {
        mark_grouped(w);
        return true;
    }
    // Elsewhere ggml's own kernels read it: back into its order, a group at a time.
    const int64_t nb = w->ne[0] / kQ8Block;
    const size_t gbytes = kGroupRows * w->nb[1];
    std::vector<uint8_t> group(gbytes), plain(gbytes);
    for (int64_t g = 0; g < groups_of(w); ++g) {
        // Each group is read whole before its own range is written back, so no later group is
        // disturbed. Trailing rows are already plain and are not touched.
        ggml_backend_tensor_get(w, group.data(), g * gbytes, gbytes);
        for (int64_t b = 0; b < nb; ++b) {
            const uint8_t* blk = group.data() + b * kGroupBlock;
            for (int64_t r = 0; r < kGroupRows; ++r) {
                uint8_t* dst = plain.data() + r * w->nb[1] + b * kQ8Bytes;
                std::memcpy(dst, blk + r * sizeof(uint16_t), sizeof(uint16_t));
                for (int64_t c = 0; c < kQ8Block / kChunk; ++c)
                    std::memcpy(dst + sizeof(uint16_t) + c * kChunk, blk + kScales + (c * kGroupRows + r) * kChunk,
                                kChunk);
            }
        }
        ggml_backend_tensor_set(w, plain.data(), g * gbytes, gbytes);
    }
    // True here means the weight is ready for use, not that it is marked: q8_grouped stays false
    // and lookups go to ggml_get_rows.
    return true;
}

// The mark is recognised by its address; the char's value does not matter.
bool q8_grouped(const ggml_tensor* w) { return w != nullptr && w->extra == &kGroupedMark; }

ggml_tensor* grouped_rows(ggml_context* ctx, ggml_tensor* w, ggml_tensor* ids) {
    GGML_ASSERT(q8_grouped(w) && ids->type == GGML_TYPE_I32 && ggml_n_dims(ids) == 1);
    // The order matters: lookup_op takes the weight from src[0] and the ids from src[1].
    ggml_tensor* args[2] = {w, ids};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, w->ne[0], ids->ne[0], 1, 1, args, 2, lookup_op, GGML_N_TASKS_MAX,
                          nullptr);
}

ggml_tensor* lookup_rows(ggml_context* ctx, ggml_tensor* w, ggml_tensor* ids) {
    return q8_grouped(w) ? grouped_rows(ctx, w, ids) : ggml_get_rows(ctx, w, ids);
}

void grouped_sums(const uint8_t* w, int64_t nb, const int8_t* xq, const float* xd, int64_t from, int64_t to,
                  float* y) {
#if defined(__x86_64__)
    if (kernel_avx2()) {
        // For groups 2 to 13, len is 11 / 4 = 2: four runs start at 2, 4, 6 and 8, and groups 10
        // to 12 go through the single run. Under four groups, the single run does everything.
        const int64_t len = (to - from) / kRuns;
        group_runs<kRuns>(w, nb, xq, xd, from, len, y);
        group_runs<1>(w, nb, xq, xd, from + kRuns * len, to - from - kRuns * len, y);
        return;
    }
#endif
    const size_t gbytes = static_cast<size_t>(nb) * kGroupBlock;
    // y is indexed by absolute group, not from `from`, so callers can split a weight into ranges
    // that share one output.
    for (int64_t g = from; g < to; ++g) group_portable(w + g * gbytes, nb, xq, xd, y + g * kGroupRows);
}

}  // namespace transcribe::graph
