#include "platform/dnnl.hpp"

#include <oneapi/dnnl/dnnl.hpp>

#include <cstring>
#include <functional>
#include <unordered_map>
#include <vector>

#include "platform/cpu_features.hpp"

// The OpenMP runtime oneDNN is built on (GCC's). Its count applies to the thread
// that sets it, ours included: they belong to no team of that runtime.
extern "C" void omp_set_num_threads(int);

namespace transcribe::platform {
namespace {

using dnnl::memory;

const dnnl::engine& cpu_engine() {
    static const dnnl::engine e(dnnl::engine::kind::cpu, 0);
    return e;
}

// At one thread oneDNN's parallel sections run inline on the caller and start
// no team. Its code is made for the count it sees when a product is made, so
// the count is set before the thread's first product is made.
void one_thread_here() {
    thread_local const bool set = (omp_set_num_threads(1), true);
    (void)set;
}

struct Key {
    memory::data_type type;
    bool trans_a, trans_b;
    int32_t m, n, k, lda, ldb, ldc;
    uint32_t alpha, beta;  // bit patterns: a product is made for its scaling
    bool operator==(const Key&) const = default;
};

struct KeyHash {
    size_t operator()(const Key& key) const {
        size_t h = static_cast<size_t>(key.type) * 2 + key.trans_a;
        for (const uint64_t v : {uint64_t{key.trans_b}, uint64_t(uint32_t(key.m)), uint64_t(uint32_t(key.n)),
                                 uint64_t(uint32_t(key.k)), uint64_t(uint32_t(key.lda)), uint64_t(uint32_t(key.ldb)),
                                 uint64_t(uint32_t(key.ldc)), uint64_t{key.alpha}, uint64_t{key.beta}})
            h = h * 0x9e3779b97f4a7c15ull + std::hash<uint64_t>{}(v);
        return h;
    }
};

struct Product {
    dnnl::matmul prim;
    memory::desc a, b, c, scratch;
};

// Made once per thread and kept: a product's code is generated when it is
// made, which takes far longer than running a tile. oneDNN's own cache would
// spare the generation but not the lookup of an implementation on every call.
// Clip lengths vary the row counts, so the table is emptied when it grows large.
const Product* product_for(const Key& key, float alpha, float beta) {
    thread_local std::unordered_map<Key, Product, KeyHash> made;
    if (const auto it = made.find(key); it != made.end()) return &it->second;
    if (made.size() >= 256) made.clear();
    one_thread_here();
    const memory::dims strides_a = key.trans_a ? memory::dims{1, key.lda} : memory::dims{key.lda, 1};
    const memory::dims strides_b = key.trans_b ? memory::dims{1, key.ldb} : memory::dims{key.ldb, 1};
    Product p;
    p.a = memory::desc({key.m, key.k}, key.type, strides_a);
    p.b = memory::desc({key.k, key.n}, key.type, strides_b);
    p.c = memory::desc({key.m, key.n}, memory::data_type::f32, memory::dims{key.ldc, 1});
    try {
        dnnl::primitive_attr attr;
        attr.set_scratchpad_mode(dnnl::scratchpad_mode::user);
        if (alpha != 1.0f) attr.set_output_scales(0, {alpha});
        if (beta != 0.0f) {
            dnnl::post_ops ops;
            ops.append_sum(beta);
            attr.set_post_ops(ops);
        }
        const dnnl::matmul::primitive_desc pd(dnnl::matmul::desc(p.a, p.b, p.c), attr, cpu_engine());
        p.scratch = pd.scratchpad_desc();
        p.prim = dnnl::matmul(pd);
    } catch (const dnnl::error&) {
        return nullptr;
    }
    return &made.emplace(key, std::move(p)).first->second;
}

bool run(memory::data_type type, bool trans_a, bool trans_b, int32_t m, int32_t n, int32_t k, float alpha,
         const void* a, int32_t lda, const void* b, int32_t ldb, float beta, float* c, int32_t ldc) {
    if (m <= 0 || n <= 0 || k <= 0) return false;
    uint32_t alpha_bits = 0, beta_bits = 0;
    std::memcpy(&alpha_bits, &alpha, sizeof alpha);
    std::memcpy(&beta_bits, &beta, sizeof beta);
    const Product* p = product_for({type, trans_a, trans_b, m, n, k, lda, ldb, ldc, alpha_bits, beta_bits}, alpha, beta);
    if (p == nullptr) return false;
    thread_local dnnl::stream stream(cpu_engine());
    thread_local std::vector<uint8_t> scratch;
    if (scratch.size() < p->scratch.get_size()) scratch.resize(p->scratch.get_size());
    const dnnl::engine& e = cpu_engine();
    p->prim.execute(stream, {{DNNL_ARG_SRC, memory(p->a, e, const_cast<void*>(a))},
                             {DNNL_ARG_WEIGHTS, memory(p->b, e, const_cast<void*>(b))},
                             {DNNL_ARG_DST, memory(p->c, e, c)},
                             {DNNL_ARG_SCRATCHPAD, memory(p->scratch, e, scratch.data())}});
    stream.wait();
    return true;
}

}  // namespace

bool dnnl_sgemm_row_major(bool trans_a, bool trans_b, int32_t m, int32_t n, int32_t k, float alpha, const float* a,
                          int32_t lda, const float* b, int32_t ldb, float beta, float* c, int32_t ldc) {
    return run(memory::data_type::f32, trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

bool dnnl_bf16_gemm_row_major(bool trans_a, bool trans_b, int32_t m, int32_t n, int32_t k, float alpha,
                              const uint16_t* a, int32_t lda, const uint16_t* b, int32_t ldb, float beta, float* c,
                              int32_t ldc) {
    return run(memory::data_type::bf16, trans_a, trans_b, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

bool dnnl_bf16_native() {
    static const bool native = [] {
        if (!cpu_features().avx512_bf16) return false;
        constexpr auto kBf16 = static_cast<unsigned>(dnnl::cpu_isa::avx512_core_bf16);
        return (static_cast<unsigned>(dnnl::get_effective_cpu_isa()) & kBf16) == kBf16;
    }();
    return native;
}

bool dnnl_avx512() {
    static const bool wide = [] {
        if (!cpu_features().avx512f) return false;
        constexpr auto kCore = static_cast<unsigned>(dnnl::cpu_isa::avx512_core);
        return (static_cast<unsigned>(dnnl::get_effective_cpu_isa()) & kCore) == kCore;
    }();
    return wide;
}

const char* dnnl_isa_name() {
    switch (dnnl::get_effective_cpu_isa()) {
        case dnnl::cpu_isa::avx512_core_amx: return "avx512_core_amx";
        case dnnl::cpu_isa::avx512_core_bf16: return "avx512_core_bf16";
        case dnnl::cpu_isa::avx512_core_vnni: return "avx512_core_vnni";
        case dnnl::cpu_isa::avx512_core: return "avx512_core";
        case dnnl::cpu_isa::avx2_vnni: return "avx2_vnni";
        case dnnl::cpu_isa::avx2: return "avx2";
        default: return "other";
    }
}

}  // namespace transcribe::platform
