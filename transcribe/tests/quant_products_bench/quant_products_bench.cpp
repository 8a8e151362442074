// The encoders' large products by weight type and path, against the F16 weight
// through sgemm (what an F16 file runs): for the shapes Whisper small's and
// Parakeet CTC 0.6B's encoders pass, the weight as Q8_0 and as BF16, each
// computed by linear_through (the engine's route), by blas_linear (integer
// products for Q8_0 where the CPU has them, else widened to F32 for sgemm)
// and by ggml's own ggml_mul_mat; and the Q8_0 weight widened to F32 ahead of
// time through sgemm, what the Q8_0 product cost before it went to integers
// (less the widening). One graph node per product, on YORL_QP_THREADS threads
// (comma-separated, 1,4 by default), rounds alternating; YORL_QP_ONLY keeps the
// shapes whose names hold it.
//
// Prints per shape, thread count and subject:
//   qp.<K>x<N>.T<T>.t<threads>.<type>_<path>.over_f16_sgemm
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "kernels/blas_product.hpp"
#include "paired.hpp"
#include "support/product_inputs.hpp"

namespace {

std::vector<int> thread_counts() { return transcribe::bench::thread_counts("YORL_QP_THREADS"); }

std::vector<float> noise(size_t n, uint32_t seed) { return transcribe::bench::product_noise(n, seed); }

enum class Path { route, sgemm, ggml };

struct Shape {
    int64_t K, N, T;
};

// Weights of every type and the input, in one CPU buffer, and one graph per
// (type, path), each a single product.
class Bench {
public:
    Bench(ggml_backend_t cpu, Shape s) : cpu_(cpu) {
        ggml_init_params wp{8 * ggml_tensor_overhead(), nullptr, true};
        wctx_.reset(ggml_init(wp));
        const ggml_type types[] = {GGML_TYPE_F16, GGML_TYPE_Q8_0, GGML_TYPE_BF16, GGML_TYPE_F32};
        for (ggml_type t : types) w_.push_back(ggml_new_tensor_2d(wctx_.get(), t, s.K, s.N));
        x_ = ggml_new_tensor_2d(wctx_.get(), GGML_TYPE_F32, s.K, s.T);
        wbuf_.reset(ggml_backend_alloc_ctx_tensors(wctx_.get(), cpu));
        const std::vector<float> wf = noise(static_cast<size_t>(s.K * s.N), 7);
        std::vector<float> widened(wf.size());
        for (ggml_tensor* w : w_) {
            if (w->type == GGML_TYPE_F32) {  // the Q8_0 weight's values
                ggml_backend_tensor_set(w, widened.data(), 0, ggml_nbytes(w));
                continue;
            }
            std::vector<char> bytes(ggml_nbytes(w));
            ggml_quantize_chunk(w->type, wf.data(), bytes.data(), 0, s.N, s.K, nullptr);
            ggml_backend_tensor_set(w, bytes.data(), 0, bytes.size());
            if (w->type == GGML_TYPE_Q8_0)
                ggml_get_type_traits(w->type)->to_float(bytes.data(), widened.data(), s.K * s.N);
        }
        const std::vector<float> xf = noise(static_cast<size_t>(s.K * s.T), 11);
        ggml_backend_tensor_set(x_, xf.data(), 0, ggml_nbytes(x_));
        ggml_init_params gp{64 * ggml_tensor_overhead() + 8 * ggml_graph_overhead(), nullptr, true};
        gctx_.reset(ggml_init(gp));
        alloc_.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu)));
    }
    Bench(const Bench&) = delete;
    Bench& operator=(const Bench&) = delete;

    // A graph for weight `i` (0 F16, 1 Q8_0, 2 BF16, 3 the Q8_0 widened) by `path`, ready to compute.
    std::function<void()> graph(int i, Path path) {
        ggml_tensor* y = path == Path::route   ? transcribe::graph::linear_through(true, gctx_.get(), w_[i], nullptr, x_)
                         : path == Path::sgemm ? transcribe::graph::blas_linear(gctx_.get(), w_[i], nullptr, x_)
                                               : ggml_mul_mat(gctx_.get(), w_[i], x_);
        return transcribe::bench::compiled(cpu_, gctx_.get(), y, allocs_);
    }

private:
    ggml_backend_t cpu_;
    ggml_context_ptr wctx_;
    ggml_context_ptr gctx_;
    ggml_backend_buffer_ptr wbuf_;
    ggml_gallocr_ptr alloc_;
    std::vector<ggml_gallocr_ptr> allocs_;
    std::vector<ggml_tensor*> w_;
    ggml_tensor* x_ = nullptr;
};

}  // namespace

int main() {
    ggml_backend_load_all_from_path(YORL_BIN_DIR);
    ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    if (cpu == nullptr) {
        std::fprintf(stderr, "no CPU backend\n");
        return 1;
    }
    auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(ggml_backend_reg_get_proc_address(
        ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu)), "ggml_backend_set_n_threads"));
    // Whisper small's encoder on a 30 s window; Parakeet CTC 0.6B's on a short and a long clip.
    const std::vector<Shape> shapes = {{768, 768, 1500},  {768, 3072, 1500}, {3072, 768, 1500},
                                       {1024, 1024, 100}, {1024, 4096, 100}, {4096, 1024, 100},
                                       {1024, 1024, 400}, {1024, 4096, 400}, {4096, 1024, 400},
                                       // Where the rows are too few for the weight's packing to pay.
                                       {1024, 4096, 16},  {1024, 4096, 32},  {1024, 4096, 64}};
    const char* only = std::getenv("YORL_QP_ONLY");  // a part of the shapes' names to keep
    struct Subject {
        const char* name;
        int weight;
        Path path;
    };
    const std::vector<Subject> subjects = {
        {"q8_0_widened", 3, Path::sgemm}, {"q8_0_blas", 1, Path::sgemm}, {"q8_0_ggml", 1, Path::ggml},
        {"q8_0_route", 1, Path::route},   {"bf16_blas", 2, Path::sgemm}, {"bf16_ggml", 2, Path::ggml},
        {"bf16_route", 2, Path::route}};
    for (const Shape& s : shapes) {
        const std::string shape = std::to_string(s.K) + "x" + std::to_string(s.N) + ".T" + std::to_string(s.T);
        if (only != nullptr && shape.find(only) == std::string::npos) continue;
        Bench b(cpu, s);
        const std::function<void()> base = b.graph(0, Path::sgemm);
        std::vector<std::function<void()>> runs;
        for (const Subject& sub : subjects) runs.push_back(b.graph(sub.weight, sub.path));
        for (int threads : thread_counts()) {
            set_threads(cpu, threads);
            base();
            for (auto& r : runs) r();  // first runs: pages and per-thread buffers
            const int reps = s.T >= 1000 ? 2 : s.T >= 100 ? 6 : 24;
            auto repeated = [reps](const std::function<void()>& f) {
                return [reps, &f] {
                    for (int i = 0; i < reps; ++i) f();
                };
            };
            std::vector<std::function<void()>> timed;
            for (auto& r : runs) timed.push_back(repeated(r));
            const auto ratios = yorl::bench::rotated_ratios(yorl::bench::rounds(7), repeated(base), timed);
            for (size_t j = 0; j < subjects.size(); ++j)
                yorl::bench::print_ratio("qp." + shape + ".t" + std::to_string(threads) + "." + subjects[j].name +
                                             ".over_f16_sgemm",
                                         ratios[j], 1.0);
        }
    }
    ggml_backend_free(cpu);
    return 0;
}
