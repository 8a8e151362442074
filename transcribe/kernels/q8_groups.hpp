#pragma once
// Q8_0 weights read by a decoder step, laid out in groups of eight rows.
// ggml's layout keeps a row's 34-byte blocks one after another, so a product
// reads them at odd offsets and sums each row's block on its own. Grouped, a
// block of eight rows keeps their eight scales side by side, then their bytes
// four at a time (row 0's first four, row 1's first four, ...), so one 32-byte
// load serves eight rows and a block's eight sums come out in one vector. The
// group takes the bytes the eight rows took, so a weight is regrouped in
// place; rows past the last whole group keep ggml's layout where they were.
//
// Only our own operations read a grouped weight: the products of matvec.hpp
// (any number of activation rows) and grouped_rows for a lookup. A grouped
// weight keeps its type and shape; its `extra` marks it.

#include <ggml.h>

#include <cstddef>
#include <cstdint>
#include <vector>

namespace transcribe::graph {

// ggml's Q8_0 block: an F16 scale, then 32 signed bytes.
inline constexpr int64_t kQ8Block = 32;
inline constexpr size_t kQ8Bytes = sizeof(uint16_t) + kQ8Block;

inline constexpr int64_t kGroupRows = 8;

// Regroups w in place and marks it, when it is a contiguous 2-D Q8_0 weight in
// host memory with at least one whole group; false (w untouched) otherwise.
bool group_q8_rows(ggml_tensor* w);

// group_q8_rows with the rows read from `src`, a weight of w's type and shape
// elsewhere in host memory, and written into w in one pass.
bool group_q8_rows_from(const ggml_tensor* src, ggml_tensor* w);

// group_q8_rows_from for each pair (to[i] from from[i], the same tensor to group
// in place), a run of groups at a time over the load threads, so that one large
// weight (a vocabulary's embedding) does not hold the load on one thread.
// Whether each was grouped; one that was not is untouched.
std::vector<bool> group_q8_rows_many(const std::vector<const ggml_tensor*>& from, const std::vector<ggml_tensor*>& to);

// Takes w's bytes as grouped already (a model file stores them so) and marks it;
// outside host memory, where ggml's own kernels read it, they are laid back out
// in ggml's order instead. False, w untouched, where w is no 2-D Q8_0 weight of
// at least one whole group.
bool adopt_q8_grouped(ggml_tensor* w);

bool q8_grouped(const ggml_tensor* w);

// Rows ids (1-D I32) of a grouped w as F32 [K, n], as ggml_get_rows reads a
// plain one.
ggml_tensor* grouped_rows(ggml_context* ctx, ggml_tensor* w, ggml_tensor* ids);

// ggml_get_rows, or grouped_rows where w is grouped.
ggml_tensor* lookup_rows(ggml_context* ctx, ggml_tensor* w, ggml_tensor* ids);

// Sums of groups [from, to) of a grouped weight of nb blocks a row against one
// quantised activation row (xq bytes, xd a scale per block), into y at 8 rows
// a group. The groups are read as a few runs side by side, as the plain
// kernels read rows.
void grouped_sums(const uint8_t* w, int64_t nb, const int8_t* xq, const float* xd, int64_t from, int64_t to,
                  float* y);

}  // namespace transcribe::graph
