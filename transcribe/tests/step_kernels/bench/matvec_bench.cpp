// The decoder step's products against a plain read of the same bytes: for
// F32, F16 and Q8_0 weights of whisper-base's step shapes (its 512 x 512
// projections, 2048-row and 2048-wide feed-forward layers, and the 51865-row
// output projection), as many copies of a weight as fill 128 MiB, so every
// pass reads them from memory, each copy one graph node against one
// activation row; Q8_0 both in ggml's layout and in the grouped one a Whisper
// decoder's weights take ("q8_0g"). The baseline streams the same weights'
// bytes once, summed as floats, its rows shared over the threads in the same
// way. On YORL_MATVEC_THREADS threads (1 by default).
//
// Prints per type and shape:
//   matvec.<type>.<K>x<N>.t<T>.over_read   product time / read time
//   matvec.<type>.<K>x<N>.t<T>.gbps        the product's weight bytes a second
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "kernels/matvec.hpp"
#include "kernels/q8_groups.hpp"
#include "paired.hpp"

namespace {

// Each thread's share of a weight's rows summed as floats in one run, the
// sum kept so that the reads are not dropped.
void read_op(ggml_tensor* dst, int ith, int nth, void*) {
    const ggml_tensor* w = dst->src[0];
    const int64_t N = w->ne[1];
    const int64_t per = (N + nth - 1) / nth, from = std::min(N, per * ith), to = std::min(N, from + per);
    const float* p = reinterpret_cast<const float*>(static_cast<const char*>(w->data) + from * w->nb[1]);
    const size_t n = static_cast<size_t>(to - from) * w->nb[1] / sizeof(float);
    float s[8] = {};
    for (size_t i = 0; i + 8 <= n; i += 8)
        for (int j = 0; j < 8; ++j) s[j] += p[i + j];
    static_cast<float*>(dst->data)[ith] = s[0] + s[1] + s[2] + s[3] + s[4] + s[5] + s[6] + s[7];
}

struct Set {
    ggml_context_ptr wctx;
    ggml_backend_buffer_ptr wbuf;
    ggml_context_ptr gctx;
    ggml_gallocr_ptr alloc;
    ggml_cgraph* product = nullptr;
    ggml_cgraph* read = nullptr;
    ggml_tensor* x = nullptr;
    size_t bytes = 0;

    Set(ggml_backend_t cpu, ggml_type type, bool grouped, int64_t K, int64_t N) {
        const size_t one = ggml_row_size(type, K) * static_cast<size_t>(N);
        const size_t copies = std::max<size_t>(2, ((size_t{128} << 20) + one - 1) / one);
        bytes = one * copies;
        ggml_init_params wp{(copies + 1) * ggml_tensor_overhead(), nullptr, true};
        wctx.reset(ggml_init(wp));
        std::vector<ggml_tensor*> ws;
        for (size_t c = 0; c < copies; ++c) ws.push_back(ggml_new_tensor_2d(wctx.get(), type, K, N));
        wbuf.reset(ggml_backend_alloc_ctx_tensors(wctx.get(), cpu));
        std::vector<float> v(static_cast<size_t>(K * N));
        for (size_t i = 0; i < v.size(); ++i) v[i] = 0.05f * std::sin(0.37f * static_cast<float>(i));
        std::vector<uint8_t> q(one);
        ggml_quantize_chunk(type, v.data(), q.data(), 0, N, K, nullptr);
        for (ggml_tensor* w : ws) {
            ggml_backend_tensor_set(w, q.data(), 0, one);
            if (grouped) transcribe::graph::group_q8_rows(w);
        }

        ggml_init_params gp{(3 * copies + 8) * ggml_tensor_overhead() + 2 * ggml_graph_overhead_custom(4 * copies, false),
                            nullptr, true};
        gctx.reset(ggml_init(gp));
        x = ggml_new_tensor_1d(gctx.get(), GGML_TYPE_F32, K);
        ggml_set_input(x);
        product = ggml_new_graph_custom(gctx.get(), static_cast<size_t>(4 * copies), false);
        read = ggml_new_graph_custom(gctx.get(), static_cast<size_t>(4 * copies), false);
        for (ggml_tensor* w : ws) {
            ggml_tensor* y = transcribe::graph::matvec_linear(gctx.get(), w, nullptr, x);
            ggml_set_output(y);
            ggml_build_forward_expand(product, y);
            ggml_tensor* args[1] = {w};
            ggml_tensor* r = ggml_custom_4d(gctx.get(), GGML_TYPE_F32, GGML_MAX_N_THREADS, 1, 1, 1, args, 1, read_op,
                                            GGML_N_TASKS_MAX, nullptr);
            ggml_set_output(r);
            ggml_build_forward_expand(read, r);
        }
        // One allocation holds both graphs' outputs: the product graph's own, then the read's.
        ggml_cgraph* both = ggml_new_graph_custom(gctx.get(), static_cast<size_t>(8 * copies), false);
        for (int i = 0; i < ggml_graph_n_nodes(product); ++i) ggml_build_forward_expand(both, ggml_graph_node(product, i));
        for (int i = 0; i < ggml_graph_n_nodes(read); ++i) ggml_build_forward_expand(both, ggml_graph_node(read, i));
        alloc.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu)));
        ggml_gallocr_alloc_graph(alloc.get(), both);
        std::vector<float> xv(static_cast<size_t>(K));
        for (size_t i = 0; i < xv.size(); ++i) xv[i] = std::cos(0.11f * static_cast<float>(i));
        ggml_backend_tensor_set(x, xv.data(), 0, xv.size() * sizeof(float));
    }
    Set(const Set&) = delete;
    Set& operator=(const Set&) = delete;
};

}  // namespace

int main() {
    ggml_backend_load_all_from_path(YORL_BIN_DIR);
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (cpu == nullptr) {
        std::fprintf(stderr, "matvec bench: no CPU backend\n");
        return 1;
    }
    const char* t = std::getenv("YORL_MATVEC_THREADS");
    const int threads = t != nullptr && std::atoi(t) > 0 ? std::atoi(t) : 1;
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu));
    auto set_threads = reinterpret_cast<void (*)(ggml_backend_t, int)>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (set_threads != nullptr) set_threads(cpu, threads);

    const int rounds = yorl::bench::rounds(7);
    const std::pair<int64_t, int64_t> shapes[] = {{512, 512}, {512, 2048}, {2048, 512}, {512, 51865}};
    const std::pair<ggml_type, bool> kinds[] = {
        {GGML_TYPE_F32, false}, {GGML_TYPE_F16, false}, {GGML_TYPE_Q8_0, false}, {GGML_TYPE_Q8_0, true}};
    for (const auto& [type, grouped] : kinds) {
        for (const auto& [K, N] : shapes) {
            Set s(cpu, type, grouped, K, N);
            ggml_backend_graph_compute(cpu, s.product);
            ggml_backend_graph_compute(cpu, s.read);
            std::vector<double> gbps;
            const auto ratios = yorl::bench::paired_ratios(
                rounds, [&] { ggml_backend_graph_compute(cpu, s.read); },
                [&] {
                    const double sec = yorl::bench::seconds_of([&] { ggml_backend_graph_compute(cpu, s.product); });
                    gbps.push_back(static_cast<double>(s.bytes) / sec * 1e-9);
                });
            const std::string at = std::string("matvec.") + ggml_type_name(type) + (grouped ? "g." : ".") +
                                   std::to_string(K) + "x" +
                                   std::to_string(N) + ".t" + std::to_string(threads);
            yorl::bench::print_ratio(at + ".over_read", ratios, 1.0);
            yorl::bench::print_value(at + ".gbps", gbps, "GB/s", 0);
        }
    }
    ggml_backend_free(cpu);
    return 0;
}
