#pragma once
// Matrix products of a graph computed by oneDNN's matmul or OpenBLAS's sgemm
// (one call a tile, each library where it is the faster) in place of ggml's own
// kernels, each node's calls shared out over the graph's threads. They are the
// faster for the large products of an encoder.

#include <ggml.h>

namespace transcribe::graph {

// Whether the tensor's data (or, for a view, its source's) lies in host memory.
bool in_host_memory(const ggml_tensor* t);

// Whether w · x can go through the BLAS: a 2-D weight in host memory, F32,
// F16, BF16, Q8_0, Q5_0 or Q4_0, and F32 input rows.
bool blas_product_fits(const ggml_tensor* w, const ggml_tensor* x);

// w [K, N] · x [K, T, ...] (+ b [N]) -> [N, T, ...] F32, as ggml_mul_mat
// computes it; a Q8_0 weight in integers against x quantised per block
// (q8_gemm.hpp) where the CPU has them, an F16 weight against up to 512 rows
// read as it is stored (f16_gemm.hpp), a BF16 one against x rounded to BF16
// where the CPU has BF16 products, other weights than F32 widened to F32 for
// each call. The product
// is cut into tiles of rows by output features, by the shapes alone, and the
// threads share the tiles: the result is the same at every thread count.
ggml_tensor* blas_linear(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x);

// Whether a [K, M, B] (F32, any row and batch strides) and b [K, T, B, ...] can
// go through blas_linear in a's place of the weight: one product per index of
// dimension 2, as ggml_mul_mat(a, b). The caller knows the graph runs on the CPU.
bool blas_batched_fits(const ggml_tensor* a, const ggml_tensor* b);

// blas_linear when `blas` is set and the operands fit, else weight_product.
ggml_tensor* linear_through(bool blas, ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x);

// Attention of q [hd, T_q, H] over k and v [hd, T_kv, H] (any row and head
// strides, F32): softmax(scale (q k^T + bias)) v per head through two sgemm
// calls for each block of query rows, the (head, block) pairs shared out over
// the computation's threads. The bias [T_kv, T_q, H] (scores by position,
// masks; -inf hides a key) may be null.
// Result [hd * H, T_q], the heads side by side in each row.
bool blas_attention_fits(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v,
                         const ggml_tensor* bias = nullptr);
ggml_tensor* blas_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale,
                            ggml_tensor* bias = nullptr);

// For tests and benches only (no program sets it): while on, the products
// here that call oneDNN call OpenBLAS instead. Set it only between computes.
void force_openblas_products(bool on);

// A custom node's float parameter carried in its user data, and back.
void* scale_data(float scale);
float scale_of(void* userdata);

// The node `op` computes for w · x (+ b): [w->ne[1], x->ne[1..3]] F32, with the
// bias as its third source where it is F32 in host memory (else added after).
ggml_tensor* product_node(ggml_context* ctx, ggml_tensor* w, ggml_tensor* b, ggml_tensor* x, ggml_custom_op_t op);

// The multiply-adds of a node of ours as the thread choice counts them: a product
// whose first source is the weight [K, N] (K per output), and attention of its
// queries over the keys of its second source (two products per key).
double product_work(const ggml_tensor* node);
double attention_work(const ggml_tensor* node);

}  // namespace transcribe::graph
