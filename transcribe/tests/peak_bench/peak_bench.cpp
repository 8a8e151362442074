// How close the encoders' large products come to the CPU's peak rate: for the
// shapes Whisper small's and Parakeet 0.6B's (and canary-1b-v2's, 1024 wide
// as Parakeet's) encoders pass, the weight as F16, BF16 and Q8_0, each product
// as the engine routes it (linear_through), against a register-resident loop
// that keeps the core's vector units busy (peak_kernels.hpp) on as many
// threads as the product runs on. F16 and BF16 weights are widened to F32, so
// their peak is F32 FMA's; a Q8_0 weight's product on the int8 kernel is read
// against the int8 dot product's peak, else against F32's. Rounds alternate
// the peaks and the products, so both see the same clock (each round's peak the
// better of two runs of its loop). Threads from YORL_PEAK_THREADS (comma-
// separated, 1,4 by default). The goal at one thread: half of the peak at F16
// and BF16, 0.3 of it at Q8_0.
//
// Prints the peaks measured (GFLOP/s, or GOP/s counting a multiply-add as two)
// with the instructions they are for, then per shape, thread count and type
// the fraction of its peak that the product reached:
//   peak.<family>.<K>x<N>.T<T>.t<threads>.<type>.of_<f32|int8>_peak
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/avx2_parts.hpp"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "kernels/blas_product.hpp"
#include "kernels/q8_gemm.hpp"
#include "paired.hpp"
#include "support/product_inputs.hpp"
#include "peak_kernels.hpp"
#include "platform/cpu_features.hpp"

namespace {

constexpr double kRunSeconds = 0.03;  // each timed call at least this long

std::vector<int> thread_counts() { return transcribe::bench::thread_counts("YORL_PEAK_THREADS"); }

std::vector<float> noise(size_t n, uint32_t seed) { return transcribe::bench::product_noise(n, seed); }

// `work` on `threads` threads at once (the caller's among them).
void on_threads(int threads, const std::function<void()>& work) {
    std::vector<std::thread> others;
    for (int i = 1; i < threads; ++i) others.emplace_back(work);
    work();
    for (std::thread& t : others) t.join();
}

// A peak loop, its length set so one run takes about kRunSeconds.
struct Peak {
    const char* type;  // f32 or int8
    const char* isa;
    const char* unit;
    std::function<double(int64_t)> ops;
    std::function<double(int64_t)> loop;
    int64_t loops = 0;
    std::map<int, std::vector<double>> rates;  // per thread count, one a round

    void calibrate() {
        int64_t n = 1 << 16;
        for (;;) {
            const double s = yorl::bench::seconds_of([&] {
                const volatile double kept = loop(n);
                (void)kept;
            });
            if (s > kRunSeconds / 4) {
                loops = static_cast<int64_t>(static_cast<double>(n) * kRunSeconds / s);
                return;
            }
            n *= 4;
        }
    }
    std::function<void()> run(int threads) const {
        return [this, threads] {
            on_threads(threads, [this] {
                const volatile double kept = loop(loops);
                (void)kept;
            });
        };
    }
    double work(int threads) const { return ops(loops) * threads; }
};

struct Shape {
    const char* family;
    int64_t K, N, T;
};

// The weight as each type and the input rows in one CPU buffer, and a graph
// of the one product per type.
class Products {
public:
    static constexpr ggml_type kTypes[] = {GGML_TYPE_F16, GGML_TYPE_BF16, GGML_TYPE_Q8_0};

    Products(ggml_backend_t cpu, Shape s) : cpu_(cpu) {
        ggml_init_params wp{8 * ggml_tensor_overhead(), nullptr, true};
        wctx_.reset(ggml_init(wp));
        for (ggml_type t : kTypes) w_.push_back(ggml_new_tensor_2d(wctx_.get(), t, s.K, s.N));
        x_ = ggml_new_tensor_2d(wctx_.get(), GGML_TYPE_F32, s.K, s.T);
        wbuf_.reset(ggml_backend_alloc_ctx_tensors(wctx_.get(), cpu));
        const std::vector<float> wf = noise(static_cast<size_t>(s.K * s.N), 7);
        for (ggml_tensor* w : w_) {
            std::vector<char> bytes(ggml_nbytes(w));
            ggml_quantize_chunk(w->type, wf.data(), bytes.data(), 0, s.N, s.K, nullptr);
            ggml_backend_tensor_set(w, bytes.data(), 0, bytes.size());
        }
        const std::vector<float> xf = noise(static_cast<size_t>(s.K * s.T), 11);
        ggml_backend_tensor_set(x_, xf.data(), 0, ggml_nbytes(x_));
        ggml_init_params gp{16 * ggml_tensor_overhead() + 4 * ggml_graph_overhead(), nullptr, true};
        gctx_.reset(ggml_init(gp));
    }
    Products(const Products&) = delete;
    Products& operator=(const Products&) = delete;

    // Whether type i's product runs on the int8 kernel.
    bool in_integers(size_t i) const {
        return w_[i]->type == GGML_TYPE_Q8_0 && transcribe::graph::q8_gemm_usable() &&
               transcribe::graph::blas_product_fits(w_[i], x_);
    }

    // Type i's product, ready to compute (empty if the graph does not allocate).
    std::function<void()> graph(size_t i) {
        ggml_tensor* y = transcribe::graph::linear_through(true, gctx_.get(), w_[i], nullptr, x_);
        return transcribe::bench::compiled(cpu_, gctx_.get(), y, allocs_);
    }

private:
    ggml_backend_t cpu_;
    ggml_context_ptr wctx_;
    ggml_context_ptr gctx_;
    ggml_backend_buffer_ptr wbuf_;
    std::vector<ggml_gallocr_ptr> allocs_;
    std::vector<ggml_tensor*> w_;
    ggml_tensor* x_ = nullptr;
};

// `f` called as often as makes one call of the result take about kRunSeconds.
std::function<void()> repeated(const std::function<void()>& f, int* reps) {
    const double once = yorl::bench::seconds_of(f);
    *reps = std::max(1, static_cast<int>(std::ceil(kRunSeconds / std::max(once, 1e-6))));
    return [n = *reps, f] {
        for (int i = 0; i < n; ++i) f();
    };
}

}  // namespace

int main() {
    if (!transcribe::platform::kernel_avx2()) {
        std::fprintf(stderr, "the peak loops need AVX2, FMA and F16C; this CPU lacks them\n");
        return 0;
    }
    ggml_backend_load_all_from_path(YORL_BIN_DIR);
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (cpu == nullptr) {
        std::fprintf(stderr, "no CPU backend\n");
        return 1;
    }
    auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(ggml_backend_reg_get_proc_address(
        ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu)), "ggml_backend_set_n_threads"));

    Peak f32{"f32", "avx2_fma", "GFLOP/s", peak::f32_fma_ops, [](int64_t n) { return double(peak::f32_fma(n)); },
             0, {}};
    Peak i8{"int8", "avx2_maddubs", "GOP/s", peak::i8_dot_ops, [](int64_t n) { return double(peak::i8_dot(n)); },
            0, {}};
    f32.calibrate();
    i8.calibrate();
    std::fprintf(stderr,
                 "peaks: f32 on vfmadd231ps ymm (AVX2+FMA), bf16 weights widened to f32 so on f32's; int8 on "
                 "vpmaddubsw+vpmaddwd ymm (AVX2), two ops a multiply-add%s\n",
                 transcribe::platform::cpu_features().avx512f ? "; this CPU's AVX-512 is not measured" : "");

    // Whisper small's encoder on a 30 s window; Parakeet's and canary's on a 5 s clip.
    const std::vector<Shape> shapes = {{"whisper_small", 768, 768, 1500},   {"whisper_small", 768, 3072, 1500},
                                       {"whisper_small", 3072, 768, 1500},  {"parakeet_canary", 1024, 1024, 63},
                                       {"parakeet_canary", 1024, 4096, 63}, {"parakeet_canary", 4096, 1024, 63}};
    const char* type_names[] = {"f16", "bf16", "q8_0"};
    for (const Shape& s : shapes) {
        Products p(cpu, s);
        std::vector<std::function<void()>> graphs;
        for (size_t i = 0; i < std::size(Products::kTypes); ++i) graphs.push_back(p.graph(i));
        const double flops = 2.0 * static_cast<double>(s.T * s.K * s.N);
        for (int threads : thread_counts()) {
            set_threads(cpu, threads);
            // Subjects: the two peaks, then one product per type.
            std::vector<std::function<void()>> runs = {f32.run(threads), i8.run(threads)};
            std::vector<int> reps(graphs.size());
            for (size_t i = 0; i < graphs.size(); ++i) {
                graphs[i]();  // first run: pages and per-thread buffers
                runs.push_back(repeated(graphs[i], &reps[i]));
            }
            std::vector<std::vector<double>> fraction(graphs.size());
            const size_t k = runs.size();
            for (int r = 0; r < yorl::bench::rounds(7); ++r) {
                std::vector<double> t(k);
                for (size_t j = 0; j < k; ++j) {
                    const size_t at = (j + static_cast<size_t>(r)) % k;
                    t[at] = yorl::bench::seconds_of(runs[at]);
                    // A peak is a best case: the better of two runs, so a thread of it
                    // put off its core by other work does not pass for a slower clock.
                    if (at < 2) t[at] = std::min(t[at], yorl::bench::seconds_of(runs[at]));
                }
                const double f32_rate = f32.work(threads) / t[0], i8_rate = i8.work(threads) / t[1];
                f32.rates[threads].push_back(f32_rate * 1e-9);
                i8.rates[threads].push_back(i8_rate * 1e-9);
                for (size_t i = 0; i < graphs.size(); ++i)
                    fraction[i].push_back(flops * reps[i] / t[2 + i] / (p.in_integers(i) ? i8_rate : f32_rate));
            }
            const std::string row = std::string("peak.") + s.family + "." + std::to_string(s.K) + "x" +
                                    std::to_string(s.N) + ".T" + std::to_string(s.T) + ".t" + std::to_string(threads);
            for (size_t i = 0; i < graphs.size(); ++i) {
                const char* of = p.in_integers(i) ? ".of_int8_peak" : ".of_f32_peak";
                yorl::bench::print_value(row + "." + type_names[i] + of, fraction[i], "frac", 0);
            }
        }
    }
    for (int threads : thread_counts()) {
        const std::string t = ".t" + std::to_string(threads);
        for (const Peak* p : {&f32, &i8})
            yorl::bench::print_value(std::string("peak.") + p->type + "." + p->isa + t, p->rates.at(threads),
                                     p->unit, 0);
    }
    ggml_backend_free(cpu);
    return 0;
}
