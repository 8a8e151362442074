#include "kernels/step_attention.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include <immintrin.h>

// Everything that passes a vector is inlined into the kernels below.
#pragma GCC diagnostic ignored "-Wpsabi"

#include "core/avx2_parts.hpp"
#include "core/backend.hpp"
#include "kernels/blas_product.hpp"
#include "kernels/cpu_path.hpp"

namespace transcribe::graph {
namespace {

float value_at(const char* row, int64_t i, bool half) {
    if (!half) return reinterpret_cast<const float*>(row)[i];
    ggml_fp16_t h;
    std::memcpy(&h, row + 2 * i, sizeof h);
    return ggml_fp16_to_fp32(h);
}

struct Head {
    const char* k;  // the head's first key
    const char* v;
    size_t k_row, v_row;  // bytes from one key (value) to the next
    int64_t n;             // keys
    int64_t hd;
    bool half;
    const char* mask;  // null, or a value added to each key's scaled score
    bool mask_half;
};

// Adds the mask's values to the scores.
void add_mask(const Head& h, float* s) {
    if (h.mask == nullptr) return;
    for (int64_t j = 0; j < h.n; ++j) s[j] += value_at(h.mask, j, h.mask_half);
}

void head_portable(const Head& h, const float* q, float scale, float* out, std::vector<float>& s) {
    s.resize(static_cast<size_t>(h.n));
    float m = -INFINITY;
    for (int64_t j = 0; j < h.n; ++j) {
        float d = 0.0f;
        for (int64_t i = 0; i < h.hd; ++i) d += q[i] * value_at(h.k + j * h.k_row, i, h.half);
        s[j] = d * scale;
    }
    add_mask(h, s.data());
    for (int64_t j = 0; j < h.n; ++j) m = std::max(m, s[j]);
    double sum = 0.0;
    for (int64_t j = 0; j < h.n; ++j) sum += s[j] = std::exp(s[j] - m);
    std::fill(out, out + h.hd, 0.0f);
    for (int64_t j = 0; j < h.n; ++j)
        for (int64_t i = 0; i < h.hd; ++i) out[i] += s[j] * value_at(h.v + j * h.v_row, i, h.half);
    const float inv = static_cast<float>(1.0 / sum);
    for (int64_t i = 0; i < h.hd; ++i) out[i] *= inv;
}

#if defined(__x86_64__)
using avx2::exp_nonpositive;
using avx2::hsum;
using avx2::load8;
using avx2::max_of;

// add_mask eight keys at a time: an F16 mask (Whisper's cross-attention) read
// one key at a time through ggml's conversion took a sixth of a head's time.
__attribute__((target("avx2,f16c"))) void add_mask_avx2(const Head& h, float* s) {
    if (h.mask == nullptr) return;
    const int64_t n8 = h.n / 8 * 8;
    for (int64_t j = 0; j < n8; j += 8) {
        const __m256 m = h.mask_half ? _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(h.mask + 2 * j)))
                                     : _mm256_loadu_ps(reinterpret_cast<const float*>(h.mask) + j);
        _mm256_storeu_ps(s + j, _mm256_add_ps(_mm256_loadu_ps(s + j), m));
    }
    for (int64_t j = n8; j < h.n; ++j) s[j] += value_at(h.mask, j, h.mask_half);
}

// Keys and values read as this many runs side by side: on one thread a head's
// cache read in one run streamed at 14 GB/s, in four runs far apart at 21.
constexpr int64_t kRuns = 4;

// Key j's score, alone.
template <int C, bool Half>
__attribute__((target("avx2,fma,f16c"))) inline float score_avx2(const Head& h, const __m256* qv, int64_t j) {
    constexpr size_t es = Half ? 2 : 4;
    __m256 a = _mm256_setzero_ps();
    for (int c = 0; c < C; ++c) a = _mm256_fmadd_ps(load8<Half>(h.k + j * h.k_row + 8 * c * es), qv[c], a);
    return hsum(a);
}

// One head of C * 8 values a row: the scaled query held in registers, the
// keys cut into kRuns runs and one key of each scored a pass, then the values
// summed with their weights the same way. Each run's sums go into two chains
// (even and odd parts of a key; for values, runs 0-1 and 2-3 where registers
// allow): with one chain per run a key waited on eight additions in a row, and
// Whisper's cross-attention read its cache from memory at 14 GB/s, against 15.5.
template <int C, bool Half>
__attribute__((target("avx2,fma,f16c"))) void head_avx2(const Head& h, const float* q, float scale, float* out,
                                                       std::vector<float>& s) {
    constexpr size_t es = Half ? 2 : 4;
    static_assert(C % 2 == 0, "keys are summed in pairs of eight values");
    s.resize(static_cast<size_t>(h.n + 8));
    __m256 qv[C];
    for (int c = 0; c < C; ++c) qv[c] = _mm256_mul_ps(_mm256_loadu_ps(q + 8 * c), _mm256_set1_ps(scale));
    static_assert(kRuns == 4, "the scores of a pass are summed as four");
    const int64_t len = h.n / kRuns;
    for (int64_t j = 0; j < len; ++j) {
        __m256 a[kRuns], b[kRuns];
        for (int u = 0; u < kRuns; ++u) a[u] = b[u] = _mm256_setzero_ps();
        for (int c = 0; c < C; c += 2)
            for (int u = 0; u < kRuns; ++u) {
                const char* row = h.k + (j + u * len) * h.k_row + 8 * c * es;
                a[u] = _mm256_fmadd_ps(load8<Half>(row), qv[c], a[u]);
                b[u] = _mm256_fmadd_ps(load8<Half>(row + 8 * es), qv[c + 1], b[u]);
            }
        for (int u = 0; u < kRuns; ++u) a[u] = _mm256_add_ps(a[u], b[u]);
        const __m256 t = _mm256_hadd_ps(_mm256_hadd_ps(a[0], a[1]), _mm256_hadd_ps(a[2], a[3]));
        alignas(16) float r[4];
        _mm_store_ps(r, _mm_add_ps(_mm256_castps256_ps128(t), _mm256_extractf128_ps(t, 1)));
        for (int u = 0; u < kRuns; ++u) s[j + u * len] = r[u];
    }
    for (int64_t j = kRuns * len; j < h.n; ++j) s[j] = score_avx2<C, Half>(h, qv, j);
    int64_t j = 0;
    add_mask_avx2(h, s.data());
    // Softmax's numerator in place; the tail past n padded so that whole vectors run.
    const float m = max_of(s.data(), h.n);
    const int64_t padded = (h.n + 7) / 8 * 8;
    for (j = h.n; j < padded; ++j) s[j] = -INFINITY;
    const __m256 mv = _mm256_set1_ps(m);
    __m256 sum = _mm256_setzero_ps();
    for (j = 0; j < padded; j += 8) {
        const __m256 e = exp_nonpositive(_mm256_sub_ps(_mm256_loadu_ps(s.data() + j), mv));
        _mm256_storeu_ps(s.data() + j, e);
        sum = _mm256_add_ps(sum, e);
    }
    // Two sets of sums take 2C registers. At C = 8 the compiler spills some of
    // them, and from memory the kernel still ran faster than with one set.
    constexpr int kSets = C <= 8 ? 2 : 1;
    __m256 acc[kSets][C];
    for (int set = 0; set < kSets; ++set)
        for (int c = 0; c < C; ++c) acc[set][c] = _mm256_setzero_ps();
    for (j = 0; j < len; ++j)
        for (int u = 0; u < kRuns; u += kSets)
            for (int set = 0; set < kSets; ++set) {
                const __m256 p = _mm256_set1_ps(s[j + (u + set) * len]);
                const char* row = h.v + (j + (u + set) * len) * h.v_row;
                for (int c = 0; c < C; ++c)
                    acc[set][c] = _mm256_fmadd_ps(load8<Half>(row + 8 * c * es), p, acc[set][c]);
            }
    for (j = kRuns * len; j < h.n; ++j) {
        const __m256 p = _mm256_set1_ps(s[j]);
        const char* row = h.v + j * h.v_row;
        for (int c = 0; c < C; ++c) acc[0][c] = _mm256_fmadd_ps(load8<Half>(row + 8 * c * es), p, acc[0][c]);
    }
    const __m256 inv = _mm256_set1_ps(1.0f / hsum(sum));
    for (int c = 0; c < C; ++c) {
        __m256 total = acc[0][c];
        for (int set = 1; set < kSets; ++set) total = _mm256_add_ps(total, acc[set][c]);
        _mm256_storeu_ps(out + 8 * c, _mm256_mul_ps(total, inv));
    }
}

template <bool Half>
bool head_fast(const Head& h, const float* q, float scale, float* out, std::vector<float>& s) {
    switch (h.hd) {
        case 32: head_avx2<4, Half>(h, q, scale, out, s); return true;
        case 64: head_avx2<8, Half>(h, q, scale, out, s); return true;
        case 128: head_avx2<16, Half>(h, q, scale, out, s); return true;
        default: return false;
    }
}
#endif

void step_attention_op(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const ggml_tensor* q = dst->src[0];
    const ggml_tensor* k = dst->src[1];
    const ggml_tensor* v = dst->src[2];
    const ggml_tensor* mask = dst->src[3];
    const float scale = scale_of(userdata);
    const int64_t hd = k->ne[0], H = k->ne[2], Tq = q->ne[1];
    const bool half = k->type == GGML_TYPE_F16;
    thread_local std::vector<float> scores;
    for (int64_t item = ith; item < H * Tq; item += nth) {
        const int64_t hh = item % H, t = item / H;
        Head head{static_cast<const char*>(k->data) + hh * k->nb[2],
                  static_cast<const char*>(v->data) + hh * v->nb[2],
                  k->nb[1], v->nb[1], k->ne[1], hd, half,
                  mask != nullptr ? static_cast<const char*>(mask->data) + t * mask->nb[1] : nullptr,
                  mask != nullptr && mask->type == GGML_TYPE_F16};
        // Keys hidden at the end (a step graph's room for later tokens) are not read.
        if (head.mask != nullptr)
            while (head.n > 0 && value_at(head.mask, head.n - 1, head.mask_half) == -INFINITY) --head.n;
        const float* qh =
            reinterpret_cast<const float*>(static_cast<const char*>(q->data) + t * q->nb[1]) + hh * hd;
        float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + t * dst->nb[2] + hh * dst->nb[1]);
        if (head.n == 0) {
            std::fill(out, out + hd, 0.0f);
            continue;
        }
#if defined(__x86_64__)
        if (kernel_avx2() && (half ? head_fast<true>(head, qh, scale, out, scores)
                                : head_fast<false>(head, qh, scale, out, scores)))
            continue;
#endif
        head_portable(head, qh, scale, out, scores);
    }
}

[[maybe_unused]] const bool counted = backend::set_custom_work(step_attention_op, attention_work);

}  // namespace

bool step_attention_fits(const ggml_tensor* q, const ggml_tensor* k, const ggml_tensor* v, const ggml_tensor* mask) {
    if (q == nullptr || k == nullptr || v == nullptr || !in_host_memory(k) || !in_host_memory(v)) return false;
    if (k->type != v->type || (k->type != GGML_TYPE_F16 && k->type != GGML_TYPE_F32)) return false;
    const size_t es = ggml_type_size(k->type);
    if (k->nb[0] != es || v->nb[0] != es || k->ne[3] != 1 || v->ne[3] != 1) return false;
    if (v->ne[0] != k->ne[0] || v->ne[1] != k->ne[1] || v->ne[2] != k->ne[2] || k->ne[1] < 1) return false;
    if (mask != nullptr && ((mask->type != GGML_TYPE_F16 && mask->type != GGML_TYPE_F32) ||
                            mask->nb[0] != ggml_type_size(mask->type) || mask->ne[0] < k->ne[1] ||
                            mask->ne[1] != q->ne[1] || mask->ne[2] != 1 || mask->ne[3] != 1))
        return false;
    return q->type == GGML_TYPE_F32 && q->nb[0] == sizeof(float) && q->ne[0] == k->ne[0] * k->ne[2] &&
           q->ne[2] == 1 && q->ne[3] == 1 && q->nb[1] % sizeof(float) == 0;
}

ggml_tensor* step_attention(ggml_context* ctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v, float scale,
                            ggml_tensor* mask) {
    ggml_tensor* args[4] = {q, k, v, mask};
    return ggml_custom_4d(ctx, GGML_TYPE_F32, k->ne[0], k->ne[2], q->ne[1], 1, args, mask != nullptr ? 4 : 3,
                          step_attention_op, GGML_N_TASKS_MAX, scale_data(scale));
}

}  // namespace transcribe::graph
