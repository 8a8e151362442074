// Each kernel of ours against the ggml op it stands in for, on the same
// operands, as ggml's own test-backend-ops holds a backend to the CPU: a row
// per call site (at the shapes a model of that family passes there), per
// weight or cache type, and at the sizes 1, 7, 33 and 4097 that leave the
// vector loops' tails. Every row runs on the path this CPU takes and on the
// portable one, each at one thread and at four. Outputs are compared by
// normalised mean squared error, sum (a - b)^2 / sum b^2, against a bound per
// kind of operand, after test-backend-ops' checks: no NaN, an infinity only
// where the op gives the same one, and the bytes around the kernel's output
// as they were.
#include <ggml-cpp.h>
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "kernels/blas_product.hpp"
#include "kernels/cpu_path.hpp"
#include "kernels/gelu.hpp"
#include "kernels/logit_rows.hpp"
#include "kernels/matvec.hpp"
#include "kernels/q8_gemm.hpp"
#include "kernels/q8_groups.hpp"
#include "kernels/step_attention.hpp"
#include "platform/dnnl.hpp"
#include "support/cpu_graphs.hpp"

namespace transcribe::graph {
namespace {

enum class Kernel {
    Gelu,           // gelu_erf                  ~ ggml_gelu_erf
    Matvec,         // matvec_linear             ~ ggml_mul_mat (+ ggml_add)
    Grouped,        // grouped_linear            ~ ggml_mul_mat on the weight in ggml's layout
    GroupedLookup,  // lookup_rows               ~ ggml_get_rows
    StepAttention,  // step_attention            ~ ggml_mul_mat, ggml_soft_max_ext, ggml_mul_mat; ggml_flash_attn_ext
    BlasProduct,    // blas_linear               ~ ggml_mul_mat (+ ggml_add)
    BlasGrouped,    // blas_linear on a grouped weight ~ ggml_mul_mat on the weight in ggml's layout
    BlasBatched,    // blas_linear, an activation in the weight's place ~ ggml_mul_mat
    BlasAttention,  // blas_attention            ~ ggml_mul_mat, ggml_soft_max_ext, ggml_mul_mat; ggml_flash_attn_ext
    LogSumExp,      // log_sum_exp               ~ ggml_soft_max (as e^(l - lse))
    Argmax,         // argmax, max_not_nan       ~ ggml_argmax
};

// The shape's four numbers by kernel:
//   Gelu [a, b];  Matvec, Grouped, BlasProduct, BlasGrouped: K a, N b, T c, batch d;
//   GroupedLookup: K a, N b, c ids;  BlasBatched: K a, M b, T c, heads d;
//   StepAttention: head width a, heads b, keys c, query rows d;
//   BlasAttention: head width a, heads b, keys c, query rows d;  LogSumExp, Argmax: a values.
// `with` is the bias of a product, the mask of attention (the bias of BLAS attention);
// a step attention's mask is of type `mask`.
struct Row {
    Kernel kernel;
    const char* site;
    ggml_type type;
    int64_t a, b = 1, c = 1, d = 1;
    bool with = false;
    ggml_type mask = GGML_TYPE_F32;
};

// Dimensions of the models the rows take their shapes from.
// whisper-base: D 512, 8 heads of 64, FFN 2048, 80 mels, 1500 frames; large-v3(-turbo): D 1280, 20 heads,
// FFN 5120, vocabulary 51866. parakeet-tdt-0.6b-v3: D 1024, 8 heads of 128, FFN 4096, 128 mels, subsampling
// 256 channels by 8; predictor and joint 640, 8192 tokens + blank + 5 durations. Voxtral's encoder is
// large-v3's, its projector 4 frames of 5120 to 3072. Moonshine-tiny 288 wide, FFN 1152. Qwen3-ASR's
// encoder 896 wide, FFN 3584. Granite's projector 1024 wide, FFN 4096. The frame counts are of 10-30 s;
// a Q8_0 weight goes through the BLAS only for 32 rows or more (in integers; 256 where the CPU has no AVX2).
const Row kRows[] = {
    // gelu_erf at each site.
    {Kernel::Gelu, "blocks/whisper_encoder/encoder.cpp:32 conv stem (base)", GGML_TYPE_F32, 512, 3000},
    {Kernel::Gelu, "blocks/whisper_encoder/encoder.cpp:36 conv stem (base)", GGML_TYPE_F32, 1500, 512},
    {Kernel::Gelu, "blocks/whisper_encoder/encoder.cpp:110 FFN (base)", GGML_TYPE_F32, 2048, 1500},
    {Kernel::Gelu, "blocks/whisper_encoder/graph_kit.cpp:55 FFN (base)", GGML_TYPE_F32, 2048, 1500},
    {Kernel::Gelu, "blocks/encdec_encoder.cpp:12 FFN (moonshine-tiny)", GGML_TYPE_F32, 1152, 500},
    {Kernel::Gelu, "whisper/decoder_block.cpp:41 step FFN (base)", GGML_TYPE_F32, 2048, 4},
    {Kernel::Gelu, "moonshine/graphs.cpp:76 conv stem (tiny)", GGML_TYPE_F32, 2500, 288},
    {Kernel::Gelu, "moonshine/graphs.cpp:79 conv stem (tiny)", GGML_TYPE_F32, 833, 576},
    {Kernel::Gelu, "voxtral/encoder.cpp:91 projector", GGML_TYPE_F32, 3072, 375},
    {Kernel::Gelu, "voxtral/batched_encoder.cpp:22 conv stem", GGML_TYPE_F32, 1500, 1280},
    {Kernel::Gelu, "voxtral/batched_encoder.cpp:59 FFN", GGML_TYPE_F32, 5120, 1500},
    {Kernel::Gelu, "voxtral/batched_encoder.cpp:64 projector", GGML_TYPE_F32, 3072, 375},
    {Kernel::Gelu, "voxtral_realtime/ada.cpp:28 time ada", GGML_TYPE_F32, 32, 1},
    {Kernel::Gelu, "voxtral_realtime/encoder_blocks.cpp:17 conv stem", GGML_TYPE_F32, 1500, 1280},
    {Kernel::Gelu, "voxtral_realtime/encoder_blocks.cpp:77 projector", GGML_TYPE_F32, 3072, 375},
    {Kernel::Gelu, "granite/projector.cpp:50 FFN", GGML_TYPE_F32, 4096, 60},
    {Kernel::Gelu, "qwen3_asr/encoder.cpp:24 conv stem", GGML_TYPE_F32, 480, 1040},
    {Kernel::Gelu, "qwen3_asr/encoder.cpp:50 projector", GGML_TYPE_F32, 896, 390},
    {Kernel::Gelu, "qwen3_asr/encoder.cpp:121 FFN", GGML_TYPE_F32, 3584, 390},
    {Kernel::Gelu, "odd size 1", GGML_TYPE_F32, 1, 1},
    {Kernel::Gelu, "odd size 7", GGML_TYPE_F32, 7, 1},
    {Kernel::Gelu, "odd size 33", GGML_TYPE_F32, 33, 7},
    {Kernel::Gelu, "odd size 4097", GGML_TYPE_F32, 4097, 1},

    // matvec_linear (step_linear) at each site, in ggml's layout; the types a file holds.
    {Kernel::Matvec, "whisper/decoder_block.cpp:20 attention out (base)", GGML_TYPE_F16, 512, 512, 1, 1, true},
    {Kernel::Matvec, "whisper/decoder_block.cpp:28 self q (base)", GGML_TYPE_F32, 512, 512, 4, 1, true},
    {Kernel::Matvec, "whisper/decoder_block.cpp:30 self k (base)", GGML_TYPE_Q8_0, 512, 512, 2},
    {Kernel::Matvec, "whisper/decoder_block.cpp:31 self v (base)", GGML_TYPE_F16, 512, 512, 3, 1, true},
    {Kernel::Matvec, "whisper/decoder_block.cpp:36 cross q (base)", GGML_TYPE_Q8_0, 512, 512, 1, 1, true},
    {Kernel::Matvec, "whisper/decoder_block.cpp:41 fc1 (base)", GGML_TYPE_F16, 512, 2048, 1, 1, true},
    {Kernel::Matvec, "whisper/decoder_block.cpp:41 fc2 (base)", GGML_TYPE_F32, 2048, 512, 1, 1, true},
    {Kernel::Matvec, "whisper/decoder_block.cpp:53 logits (large-v3)", GGML_TYPE_F16, 1280, 51866, 1},
    {Kernel::Matvec, "parakeet/decoder_graphs.cpp:88 LSTM input", GGML_TYPE_F16, 640, 2560, 1, 1, true},
    {Kernel::Matvec, "parakeet/decoder_graphs.cpp:89 LSTM state", GGML_TYPE_Q8_0, 640, 2560, 1},
    {Kernel::Matvec, "parakeet/decoder_graphs.cpp:122 joint predictor", GGML_TYPE_F32, 640, 640, 1, 1, true},
    {Kernel::Matvec, "parakeet/decoder_graphs.cpp:126 joint out", GGML_TYPE_Q8_0, 640, 8198, 1, 1, true},
    {Kernel::Matvec, "odd size 1", GGML_TYPE_F32, 1, 1, 1, 1, true},
    {Kernel::Matvec, "odd size 7", GGML_TYPE_F16, 7, 7, 2},
    {Kernel::Matvec, "odd size 33", GGML_TYPE_F32, 33, 33, 3, 1, true},
    {Kernel::Matvec, "odd size 33", GGML_TYPE_Q8_0, 64, 33, 1},
    {Kernel::Matvec, "odd size 4097", GGML_TYPE_F16, 4097, 7, 1, 1, true},
    {Kernel::Matvec, "odd size 4097", GGML_TYPE_Q8_0, 96, 4097, 4},

    // Whisper's Q8_0 decoder weights regrouped (whisper/weights.cpp:95-99), read by step_linear's kernel
    // and the row lookup.
    {Kernel::Grouped, "whisper/decoder_block.cpp:28 self q, a step (base)", GGML_TYPE_Q8_0, 512, 512, 1, 1, true},
    {Kernel::Grouped, "whisper/decoder_block.cpp:41 fc1, the prompt (base)", GGML_TYPE_Q8_0, 512, 2048, 40, 1, true},
    {Kernel::Grouped, "whisper/decoder_block.cpp:53 logits (large-v3)", GGML_TYPE_Q8_0, 1280, 51866, 1},
    {Kernel::Grouped, "blocks/encdec.cpp:26 grouped product, batched rows", GGML_TYPE_Q8_0, 512, 512, 3, 2},
    {Kernel::Grouped, "odd size 7", GGML_TYPE_Q8_0, 32, 7 + 8, 7},
    {Kernel::Grouped, "odd size 33", GGML_TYPE_Q8_0, 64, 33, 33, 1, true},
    {Kernel::Grouped, "odd size 4097", GGML_TYPE_Q8_0, 96, 4097, 1},
    {Kernel::GroupedLookup, "whisper/decoder_block.cpp:47 token embedding (base)", GGML_TYPE_Q8_0, 512, 51865, 4},
    {Kernel::GroupedLookup, "whisper/graphs.cpp:86 prompt embedding (base)", GGML_TYPE_Q8_0, 512, 51865, 33},
    {Kernel::GroupedLookup, "odd size 1", GGML_TYPE_Q8_0, 32, 8, 1},
    {Kernel::GroupedLookup, "odd size 4097", GGML_TYPE_Q8_0, 32, 4097, 7},

    // step_attention at each site.
    {Kernel::StepAttention, "whisper/cached_graphs.cpp:46 self-attention (base)", GGML_TYPE_F16, 64, 8, 100, 1, true,
     GGML_TYPE_F16},
    {Kernel::StepAttention, "whisper/cached_graphs.cpp:46 self-attention, beams (base)", GGML_TYPE_F16, 64, 8, 448, 4,
     true, GGML_TYPE_F16},
    {Kernel::StepAttention, "whisper/cached_graphs.cpp:46 self-attention, F32 cache", GGML_TYPE_F32, 64, 8, 100, 2, true},
    {Kernel::StepAttention, "whisper/decoder_block.cpp:70 cross-attention (base)", GGML_TYPE_F16, 64, 8, 1500, 1},
    {Kernel::StepAttention, "whisper/decoder_block.cpp:70 cross-attention, masked (large-v3)", GGML_TYPE_F16, 64, 20,
     1500, 3, true, GGML_TYPE_F16},
    {Kernel::StepAttention, "odd size 1", GGML_TYPE_F16, 64, 1, 1, 1},
    {Kernel::StepAttention, "odd size 7", GGML_TYPE_F32, 7, 3, 7, 2, true, GGML_TYPE_F16},
    {Kernel::StepAttention, "odd size 33", GGML_TYPE_F16, 64, 2, 33, 1, true},
    {Kernel::StepAttention, "odd size 4097", GGML_TYPE_F16, 64, 2, 4097, 1},

    // blas_linear at each site.
    {Kernel::BlasProduct, "blocks/whisper_encoder/encoder.cpp:32 conv1 as a product (base)", GGML_TYPE_F32, 240, 512,
     3000, 1, true},
    {Kernel::BlasProduct, "blocks/whisper_encoder/encoder.cpp:32 conv2 as a product (base)", GGML_TYPE_F16, 1536, 512,
     1500, 1, true},
    {Kernel::BlasProduct, "blocks/whisper_encoder/encoder.cpp:43 q (base)", GGML_TYPE_F16, 512, 512, 1500, 1, true},
    {Kernel::BlasProduct, "blocks/whisper_encoder/encoder.cpp:43 fc1 (base)", GGML_TYPE_Q8_0, 512, 2048, 1500, 1, true},
    {Kernel::BlasProduct, "blocks/whisper_encoder/encoder.cpp:43 fc2 (base)", GGML_TYPE_F32, 2048, 512, 1500, 1, true},
    {Kernel::BlasProduct, "whisper/graphs.cpp:144 cross k (base)", GGML_TYPE_Q8_0, 512, 512, 1500},
    {Kernel::BlasProduct, "whisper/batched_graphs.cpp:85 cross v, 2 windows (base)", GGML_TYPE_F16, 512, 512, 1500, 2,
     true},
    {Kernel::BlasProduct, "blocks/conformer_pre_encode.cpp:57 conv as a product", GGML_TYPE_F32, 9, 32000, 256},
    {Kernel::BlasProduct, "blocks/conformer_pre_encode.cpp:106 out", GGML_TYPE_F16, 4096, 1024, 125},
    {Kernel::BlasProduct, "blocks/conformer_conv.cpp:13 pointwise", GGML_TYPE_F16, 1024, 2048, 125},
    {Kernel::BlasProduct, "blocks/conformer_conv.cpp:31 FFN", GGML_TYPE_Q8_0, 1024, 4096, 375, 1, true},
    {Kernel::BlasProduct, "blocks/conformer_conv.cpp:31 FFN, a short clip", GGML_TYPE_Q8_0, 1024, 4096, 50},
    {Kernel::BlasProduct, "blocks/conformer_attention.cpp:72 q", GGML_TYPE_F32, 1024, 1024, 125, 1, true},
    {Kernel::BlasProduct, "blocks/conformer_attention.cpp:77 positions", GGML_TYPE_F16, 1024, 1024, 249},
    {Kernel::BlasProduct, "blocks/conformer_attention.cpp:116 out", GGML_TYPE_Q8_0, 1024, 1024, 375, 1, true},
    {Kernel::BlasProduct, "blocks/whisper_encoder/encoder.cpp:43 q (small)", GGML_TYPE_BF16, 768, 768, 1500, 1, true},
    {Kernel::BlasProduct, "blocks/conformer_conv.cpp:31 FFN", GGML_TYPE_BF16, 1024, 4096, 375, 1, true},
    {Kernel::BlasProduct, "odd size 1", GGML_TYPE_F32, 1, 1, 1},
    {Kernel::BlasProduct, "odd size 7", GGML_TYPE_F16, 7, 7, 7, 1, true},
    {Kernel::BlasProduct, "odd size 33", GGML_TYPE_F32, 33, 33, 33, 2},
    {Kernel::BlasProduct, "odd size 33", GGML_TYPE_Q8_0, 64, 33, 257, 1, true},
    {Kernel::BlasProduct, "odd size 4097", GGML_TYPE_F16, 4097, 7, 33},
    {Kernel::BlasProduct, "odd size 33", GGML_TYPE_BF16, 33, 33, 513, 2, true},
    {Kernel::BlasProduct, "odd size 4097", GGML_TYPE_Q8_0, 96, 4097, 257, 1, true},

    // Encoder weights a model file stores grouped (whisper/weights.cpp, blocks/fastconformer/weights.cpp), read
    // where they lie against any number of rows: a tile past the last whole group lays its rows out anew.
    {Kernel::BlasGrouped, "blocks/whisper_encoder/encoder.cpp:43 fc1 (base)", GGML_TYPE_Q8_0, 512, 2048, 1500, 1, true},
    {Kernel::BlasGrouped, "blocks/conformer_conv.cpp:31 FFN, a short clip", GGML_TYPE_Q8_0, 1024, 4096, 50},
    {Kernel::BlasGrouped, "blocks/conformer_attention.cpp:72 q, a streaming step", GGML_TYPE_Q8_0, 1024, 1024, 3, 1,
     true},
    {Kernel::BlasGrouped, "odd size 33", GGML_TYPE_Q8_0, 64, 300, 37, 2, true},
    {Kernel::BlasGrouped, "odd size 13", GGML_TYPE_Q8_0, 96, 13, 1},
    {Kernel::BlasBatched, "blocks/conformer_attention.cpp:87 position scores", GGML_TYPE_F32, 128, 249, 125, 8},
    {Kernel::BlasBatched, "odd size 7", GGML_TYPE_F32, 7, 33, 7, 1},
    {Kernel::BlasBatched, "odd size 4097", GGML_TYPE_F32, 33, 4097, 1, 2},

    // blas_attention at each site.
    {Kernel::BlasAttention, "blocks/whisper_encoder/encoder.cpp:60 self-attention (base)", GGML_TYPE_F32, 64, 8, 1500,
     1500},
    {Kernel::BlasAttention, "blocks/conformer_attention.cpp:100 with position scores", GGML_TYPE_F32, 128, 8, 125, 125,
     true},
    {Kernel::BlasAttention, "odd size 1", GGML_TYPE_F32, 1, 1, 1, 1},
    {Kernel::BlasAttention, "odd size 7", GGML_TYPE_F32, 7, 2, 7, 7, true},
    {Kernel::BlasAttention, "odd size 33", GGML_TYPE_F32, 64, 3, 33, 33, true},
    {Kernel::BlasAttention, "odd size 4097", GGML_TYPE_F32, 64, 1, 4097, 33},

    // Whisper's passes over a row of logits.
    {Kernel::LogSumExp, "whisper/decode.cpp:pick_greedy, the vocabulary (base)", GGML_TYPE_F32, 51865},
    {Kernel::LogSumExp, "whisper/decode.cpp:apply_timestamp_rules, the timestamps", GGML_TYPE_F32, 1501},
    {Kernel::LogSumExp, "odd size 1", GGML_TYPE_F32, 1},
    {Kernel::LogSumExp, "odd size 7", GGML_TYPE_F32, 7},
    {Kernel::LogSumExp, "odd size 33", GGML_TYPE_F32, 33},
    {Kernel::LogSumExp, "odd size 4097", GGML_TYPE_F32, 4097},
    {Kernel::Argmax, "whisper/decode.cpp:pick_greedy, the vocabulary (large-v3)", GGML_TYPE_F32, 51866},
    {Kernel::Argmax, "whisper/decode.cpp:apply_timestamp_rules, the text tokens", GGML_TYPE_F32, 50364},
    {Kernel::Argmax, "odd size 1", GGML_TYPE_F32, 1},
    {Kernel::Argmax, "odd size 7", GGML_TYPE_F32, 7},
    {Kernel::Argmax, "odd size 33", GGML_TYPE_F32, 33},
    {Kernel::Argmax, "odd size 4097", GGML_TYPE_F32, 4097},
};

// A Q8_0 product is held to ggml's op and to what an exact machine gives for
// the kernel's own rounding, under this name.
constexpr const char* kExactQ8 = "an exact Q8_0 product";
constexpr const char* kPackedPerCall = "blas_linear on ggml's layout";

// The bound on the normalised error, by what ggml rounds that we do not; each
// leaves a factor of five or more over the largest error the rows give, and a
// lane dropped from a kernel gives near 0.1. F32 on both sides: sums in other
// orders, under 3e-12 (gelu 1e-15). ggml rounds the activation to F16 against
// an F16 weight or cache (2^-11 a value: near 1e-7), and its fused attention
// the running sum of the values too (2e-5 over 4097 keys). Against a Q8_0
// weight ggml quantises the activation to Q8_0 (1/254 of a block's largest
// value: 1.4e-5), as the step kernels do too (3e-8). Against the stored
// blocks times the activation rounded as the kernel rounds it, only the float
// sums are left (under 1e-13), where any other rounding of the activation
// gives 1e-5. Against a BF16 weight ggml rounds the activation to BF16
// (2^-8 a value: near 1e-6), as the products in BF16 do. Row lookups and the
// argmax are exact.
double bound(const Row& r, const std::string& op) {
    if (r.kernel == Kernel::Argmax || r.kernel == Kernel::GroupedLookup) return 0.0;
    if (op == kExactQ8) return 5e-13;
    if (op == kPackedPerCall) return 0.0;
    switch (r.type) {
        case GGML_TYPE_F16: return op == "ggml_flash_attn_ext" ? 1e-4 : 1e-6;
        case GGML_TYPE_Q8_0: return 1e-4;
        case GGML_TYPE_BF16: return 1e-5;
        default: return 1e-10;
    }
}

// test-backend-ops' checks before the error: no NaN on either side, and an
// infinity only against the same one. The first value that fails them, or -1.
int64_t first_non_finite_wrong(const std::vector<float>& got, const std::vector<float>& want) {
    for (size_t i = 0; i < want.size(); ++i) {
        if (std::isnan(got[i]) || std::isnan(want[i])) return static_cast<int64_t>(i);
        if ((std::isinf(got[i]) || std::isinf(want[i])) && got[i] != want[i]) return static_cast<int64_t>(i);
    }
    return -1;
}

// Over the finite values (the infinities agree once the checks above pass).
double nmse(const std::vector<float>& got, const std::vector<float>& want) {
    double err = 0.0, norm = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        if (std::isinf(want[i])) continue;
        const double d = static_cast<double>(got[i]) - want[i];
        err += d * d;
        norm += static_cast<double>(want[i]) * want[i];
    }
    return norm > 0.0 ? err / norm : err;
}

std::vector<float> uniform(size_t n, uint32_t seed, float lo = -1.0f, float hi = 1.0f) {
    std::mt19937 gen(seed);
    std::uniform_real_distribution<float> d(lo, hi);
    std::vector<float> v(n);
    for (float& x : v) x = d(gen);
    return v;
}

// Tensors that outlive a graph (weights, caches) in one CPU buffer, set from F32 values.
struct Store {
    ggml_context_ptr ctx;
    ggml_backend_buffer_ptr buf;
    std::vector<std::pair<ggml_tensor*, std::vector<float>>> pending;
    Store() : ctx(ggml_init({16 * ggml_tensor_overhead(), nullptr, true})) {}
    ggml_tensor* add(ggml_type type, int64_t ne0, int64_t ne1, int64_t ne2, uint32_t seed, float scale = 1.0f) {
        ggml_tensor* t = ggml_new_tensor_3d(ctx.get(), type, ne0, ne1, ne2);
        std::vector<float> v = uniform(static_cast<size_t>(ne0 * ne1 * ne2), seed);
        for (float& x : v) x *= scale;
        pending.emplace_back(t, std::move(v));
        return t;
    }
    void upload() {
        buf.reset(ggml_backend_alloc_ctx_tensors(ctx.get(), test::cpu_backend()));
        for (auto& [t, v] : pending) {
            std::vector<uint8_t> bytes(ggml_nbytes(t));
            ggml_quantize_chunk(t->type, v.data(), bytes.data(), 0, ggml_nelements(t) / t->ne[0], t->ne[0], nullptr);
            ggml_backend_tensor_set(t, bytes.data(), 0, bytes.size());
        }
    }
};

// w [K, N] (Q8_0) · x [K, T] (+ b) as an exact machine computes it: the stored
// blocks times x, in doubles, with x rounded first where the kernel rounds it,
// as Q8_0 rounds a block of 32 with a float scale (the block's largest
// magnitude / 127; each value times 127 / that magnitude, in floats, to the
// nearest integer).
std::vector<float> exact_q8(const ggml_tensor* w, const ggml_tensor* b, const std::vector<float>& x, bool rounded) {
    const int64_t K = w->ne[0], N = w->ne[1], nb = K / kQ8Block, T = static_cast<int64_t>(x.size()) / K;
    std::vector<uint8_t> wb(ggml_nbytes(w));
    ggml_backend_tensor_get(w, wb.data(), 0, wb.size());
    std::vector<float> bias(static_cast<size_t>(N), 0.0f);
    if (b != nullptr) ggml_backend_tensor_get(b, bias.data(), 0, bias.size() * sizeof(float));
    std::vector<int8_t> xq(rounded ? x.size() : 0);
    std::vector<double> xd(rounded ? static_cast<size_t>(T * nb) : 0), xv(rounded ? 0 : x.size());
    if (rounded) {
        for (int64_t blk = 0; blk < T * nb; ++blk) {
            const float* v = x.data() + blk * kQ8Block;
            float amax = 0.0f;
            for (int64_t i = 0; i < kQ8Block; ++i) amax = std::max(amax, std::fabs(v[i]));
            const float id = amax > 0.0f ? 127.0f / amax : 0.0f;
            xd[static_cast<size_t>(blk)] = amax / 127.0f;
            for (int64_t i = 0; i < kQ8Block; ++i)
                xq[static_cast<size_t>(blk * kQ8Block + i)] = static_cast<int8_t>(std::nearbyint(v[i] * id));
        }
    } else {
        std::copy(x.begin(), x.end(), xv.begin());
    }
    std::vector<float> y(static_cast<size_t>(T * N));
    for (int64_t n = 0; n < N; ++n) {
        const uint8_t* row = wb.data() + n * w->nb[1];
        for (int64_t t = 0; t < T; ++t) {
            double s = 0.0;
            for (int64_t blk = 0; blk < nb; ++blk) {
                const uint8_t* p = row + blk * kQ8Bytes;
                ggml_fp16_t h;
                std::memcpy(&h, p, sizeof h);
                const auto* q = reinterpret_cast<const int8_t*>(p + sizeof h);
                const size_t at = static_cast<size_t>(t * K + blk * kQ8Block);
                double part;
                if (rounded) {
                    int32_t acc = 0;
                    for (int64_t i = 0; i < kQ8Block; ++i) acc += q[i] * xq[at + static_cast<size_t>(i)];
                    part = acc * xd[static_cast<size_t>(t * nb + blk)];
                } else {
                    double acc = 0.0;
                    for (int64_t i = 0; i < kQ8Block; ++i) acc += q[i] * xv[at + static_cast<size_t>(i)];
                    part = acc;
                }
                s += static_cast<double>(ggml_fp16_to_fp32(h)) * part;
            }
            y[static_cast<size_t>(t * N + n)] = static_cast<float>(s + bias[static_cast<size_t>(n)]);
        }
    }
    return y;
}

ggml_tensor* input(test::Compute& c, int64_t ne0, int64_t ne1, int64_t ne2 = 1, int64_t ne3 = 1) {
    ggml_tensor* t = ggml_new_tensor_4d(c.ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3);
    ggml_set_input(t);
    return t;
}

// An attention mask [cols, rows]: every third key hidden, a bias on some others,
// each row's last two keys hidden (the step kernel stops before them); a row
// keeps its first key.
std::vector<float> mask_values(int64_t cols, int64_t rows, int64_t keys) {
    std::vector<float> m(static_cast<size_t>(cols * rows), 0.0f);
    for (int64_t r = 0; r < rows; ++r)
        for (int64_t k = 1; k < cols; ++k) {
            float& v = m[static_cast<size_t>(r * cols + k)];
            if ((k + r) % 3 == 1 || (keys > 4 && k >= keys - 2)) v = -INFINITY;
            else if (k % 5 == 0) v = 2.0f;
        }
    return m;
}

// The kernel's output, and the ggml op's (one or two of them), for one row.
struct Outputs {
    std::vector<float> got;
    std::vector<std::pair<const char*, std::vector<float>>> want;
};

// The node that writes a kernel's output (a reshaped one's source) in a buffer
// of its own, between guards of bytes drawn at random, as test-backend-ops puts
// sentinels between its tensors; the output itself filled with NaN (every bit
// set), so that a value the kernel leaves unwritten shows.
class Guarded {
public:
    explicit Guarded(ggml_tensor* out) {
        ggml_tensor* node = out->view_src != nullptr ? out->view_src : out;
        ggml_backend_buffer_type_t buft = ggml_backend_get_default_buffer_type(test::cpu_backend());
        bytes_ = ggml_backend_buft_get_alloc_size(buft, node);
        buf_.reset(ggml_backend_buft_alloc_buffer(buft, 2 * kGuard + bytes_));
        base_ = static_cast<uint8_t*>(ggml_backend_buffer_get_base(buf_.get()));
        std::mt19937 gen(16);
        guard_.resize(2 * kGuard);
        for (uint8_t& v : guard_) v = static_cast<uint8_t>(gen());
        std::memcpy(base_, guard_.data(), kGuard);
        std::memset(base_ + kGuard, 0xff, bytes_);
        std::memcpy(base_ + kGuard + bytes_, guard_.data() + kGuard, kGuard);
        placed_ = ggml_backend_tensor_alloc(buf_.get(), node, base_ + kGuard) == GGML_STATUS_SUCCESS;
    }
    bool placed() const { return placed_; }
    // Each guard byte as it was; the nearest one to the output that is not, reported.
    void expect_intact() const {
        for (size_t i = 0; i < kGuard; ++i) {
            const size_t at = kGuard - 1 - i;
            if (base_[at] != guard_[at]) {
                ADD_FAILURE() << "the kernel wrote " << i + 1 << " bytes before its output";
                break;
            }
        }
        for (size_t i = 0; i < kGuard; ++i)
            if (base_[kGuard + bytes_ + i] != guard_[kGuard + i]) {
                ADD_FAILURE() << "the kernel wrote byte " << i << " past its output's " << bytes_;
                break;
            }
    }

private:
    static constexpr size_t kGuard = 4096;
    ggml_backend_buffer_ptr buf_;
    uint8_t* base_ = nullptr;
    size_t bytes_ = 0;
    std::vector<uint8_t> guard_;
    bool placed_ = false;
};

using Inputs = std::vector<std::pair<ggml_tensor*, std::vector<float>>>;

void compute(test::Compute& c, ggml_tensor* got, const std::vector<std::pair<const char*, ggml_tensor*>>& want,
             const Inputs& inputs, Outputs& out, const std::function<void()>& more = [] {}) {
    ggml_cgraph* g = ggml_new_graph_custom(c.ctx, 4096, false);
    ggml_build_forward_expand(g, got);
    for (const auto& w : want) ggml_build_forward_expand(g, w.second);
    const Guarded guarded(got);
    ASSERT_TRUE(guarded.placed());
    c.run(g, [&] {
        for (const auto& [t, v] : inputs) test::set(t, v);
        more();
    });
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    guarded.expect_intact();
    out.got = test::get(got);
    for (const auto& [name, t] : want) out.want.emplace_back(name, test::get(t));
}

void run_gelu(const Row& r, Outputs& out) {
    test::Compute c;
    ggml_tensor* x = input(c, r.a, r.b);
    // Wide enough that both tails of erf are reached.
    compute(c, gelu_erf(c.ctx, x), {{"ggml_gelu_erf", ggml_gelu_erf(c.ctx, x)}},
            {{x, uniform(static_cast<size_t>(r.a * r.b), 1, -6.0f, 6.0f)}}, out);
}

void run_product(const Row& r, Outputs& out) {
    Store s;
    ggml_tensor* w = s.add(r.type, r.a, r.b, 1, 2, 0.5f);
    const bool grouped = r.kernel == Kernel::Grouped || r.kernel == Kernel::BlasGrouped;
    ggml_tensor* plain = grouped ? s.add(r.type, r.a, r.b, 1, 2, 0.5f) : nullptr;
    ggml_tensor* b = r.with ? s.add(GGML_TYPE_F32, r.b, 1, 1, 3) : nullptr;
    s.upload();
    test::Compute c;
    ggml_tensor* x = input(c, r.a, r.c, r.d);
    ggml_tensor* got = nullptr;
    if (r.kernel == Kernel::Grouped) {
        ASSERT_TRUE(group_q8_rows(w));
        got = grouped_linear(c.ctx, w, b, x);
    } else if (r.kernel == Kernel::BlasGrouped) {
        ASSERT_TRUE(group_q8_rows(w));
        ASSERT_EQ(blas_product_fits(w, x), q8_gemm_usable());
        got = blas_linear(c.ctx, w, b, x);
    } else if (r.kernel == Kernel::Matvec) {
        ASSERT_TRUE(matvec_fits(w, x));
        got = matvec_linear(c.ctx, w, b, x);
    } else {
        // Without integer products a Q8_0 weight of few rows is left to ggml's
        // op by the call sites; the kernel is held to it all the same.
        ASSERT_TRUE(blas_product_fits(w, x) || (r.type == GGML_TYPE_Q8_0 && !q8_gemm_usable()));
        got = blas_linear(c.ctx, w, b, x);
    }
    ggml_tensor* want = ggml_mul_mat(c.ctx, plain != nullptr ? plain : w, x);
    if (b != nullptr) want = ggml_add(c.ctx, want, b);
    const std::vector<float> xv = uniform(static_cast<size_t>(r.a * r.c * r.d), 4);
    std::vector<std::pair<const char*, ggml_tensor*>> wants{{"ggml_mul_mat", want}};
    // Read where it lies, a grouped weight gives the bytes its tiles give laid out per call.
    if (r.kernel == Kernel::BlasGrouped && q8_gemm_usable()) wants.emplace_back(kPackedPerCall, blas_linear(c.ctx, plain, b, x));
    compute(c, got, wants, {{x, xv}}, out);
    // The step kernels round the activation as Q8_0 does, as do the BLAS
    // products in integers; widened for the BLAS, the weight meets it unrounded.
    if (r.type == GGML_TYPE_Q8_0)
        out.want.emplace_back(kExactQ8, exact_q8(plain != nullptr ? plain : w, b, xv,
                                                 r.kernel != Kernel::BlasProduct || q8_gemm_usable()));
}

void run_lookup(const Row& r, Outputs& out) {
    Store s;
    ggml_tensor* w = s.add(r.type, r.a, r.b, 1, 2);
    ggml_tensor* plain = s.add(r.type, r.a, r.b, 1, 2);
    s.upload();
    ASSERT_TRUE(group_q8_rows(w));
    test::Compute c;
    ggml_tensor* ids = ggml_new_tensor_1d(c.ctx, GGML_TYPE_I32, r.c);
    ggml_set_input(ids);
    // Rows in whole groups, the last group's, past the last group, and the last row.
    std::vector<int32_t> id(static_cast<size_t>(r.c));
    for (int64_t i = 0; i < r.c; ++i) id[static_cast<size_t>(i)] = static_cast<int32_t>((i * 7919 + r.b - 1) % r.b);
    compute(c, lookup_rows(c.ctx, w, ids), {{"ggml_get_rows", ggml_get_rows(c.ctx, plain, ids)}}, {}, out,
            [&] { ggml_backend_tensor_set(ids, id.data(), 0, id.size() * sizeof(int32_t)); });
}

void run_step_attention(const Row& r, Outputs& out) {
    const int64_t hd = r.a, H = r.b, n = r.c, Tq = r.d, cap = n + 5;
    Store s;
    // The cache holds more keys than the window reads.
    ggml_tensor* kc = s.add(r.type, hd, cap, H, 5, 1.5f);
    ggml_tensor* vc = s.add(r.type, hd, cap, H, 6);
    s.upload();
    test::Compute c;
    ggml_tensor* k = ggml_view_3d(c.ctx, kc, hd, n, H, kc->nb[1], kc->nb[2], 0);
    ggml_tensor* v = ggml_view_3d(c.ctx, vc, hd, n, H, vc->nb[1], vc->nb[2], 0);
    ggml_tensor* q = input(c, hd * H, Tq);
    ggml_tensor* mask = r.with ? input(c, cap, Tq) : nullptr;
    // An F16 mask as Whisper's step graphs cast theirs (its values are F16's exactly).
    ggml_tensor* kernel_mask =
        mask != nullptr && r.mask == GGML_TYPE_F16 ? ggml_cast(c.ctx, mask, GGML_TYPE_F16) : mask;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ASSERT_TRUE(step_attention_fits(q, k, v, kernel_mask));
    ggml_tensor* got = step_attention(c.ctx, q, k, v, scale, kernel_mask);
    ggml_tensor* mview = mask != nullptr ? ggml_cont(c.ctx, ggml_view_2d(c.ctx, mask, n, Tq, mask->nb[1], 0)) : nullptr;
    ggml_tensor* qh = ggml_permute(c.ctx, ggml_reshape_3d(c.ctx, q, hd, H, Tq), 0, 2, 1, 3);  // [hd, Tq, H]
    ggml_tensor* kq = ggml_soft_max_ext(c.ctx, ggml_mul_mat(c.ctx, k, qh), mview, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(c.ctx, ggml_permute(c.ctx, ggml_cast(c.ctx, v, GGML_TYPE_F32), 1, 0, 2, 3));
    ggml_tensor* want = ggml_cont(c.ctx, ggml_permute(c.ctx, ggml_mul_mat(c.ctx, vt, kq), 0, 2, 1, 3));
    // ggml's fused attention takes an F16 mask and lays its result out as ours.
    ggml_tensor* fmask = mview != nullptr ? ggml_cast(c.ctx, mview, GGML_TYPE_F16) : nullptr;
    ggml_tensor* flash = ggml_flash_attn_ext(c.ctx, ggml_cont(c.ctx, qh), k, v, fmask, scale, 0.0f, 0.0f);
    ggml_flash_attn_ext_set_prec(flash, GGML_PREC_F32);
    Inputs inputs = {{q, uniform(static_cast<size_t>(hd * H * Tq), 7, -3.0f, 3.0f)}};
    if (mask != nullptr) inputs.emplace_back(mask, mask_values(cap, Tq, n));
    compute(c, got, {{"ggml_soft_max_ext", want}, {"ggml_flash_attn_ext", flash}}, inputs, out);
}
void run_blas_batched(const Row& r, Outputs& out) {
    test::Compute c;
    ggml_tensor* a = input(c, r.a, r.b, r.d);
    ggml_tensor* b = input(c, r.a, r.c, r.d);
    ASSERT_TRUE(blas_batched_fits(a, b));
    compute(c, blas_linear(c.ctx, a, nullptr, b), {{"ggml_mul_mat", ggml_mul_mat(c.ctx, a, b)}},
            {{a, uniform(static_cast<size_t>(r.a * r.b * r.d), 8)}, {b, uniform(static_cast<size_t>(r.a * r.c * r.d), 9)}},
            out);
}

void run_blas_attention(const Row& r, Outputs& out) {
    const int64_t hd = r.a, H = r.b, Tkv = r.c, Tq = r.d;
    test::Compute c;
    // Heads side by side in each row, as the call sites split them: [hd, T, H] views of [hd H, T].
    ggml_tensor* qx = input(c, hd * H, Tq);
    ggml_tensor* kx = input(c, hd * H, Tkv);
    ggml_tensor* vx = input(c, hd * H, Tkv);
    auto heads = [&](ggml_tensor* t) { return ggml_permute(c.ctx, ggml_reshape_3d(c.ctx, t, hd, H, t->ne[1]), 0, 2, 1, 3); };
    ggml_tensor *q = heads(qx), *k = heads(kx), *v = heads(vx);
    ggml_tensor* bias = r.with ? input(c, Tkv, Tq, H) : nullptr;
    const float scale = 1.0f / std::sqrt(static_cast<float>(hd));
    ASSERT_TRUE(blas_attention_fits(q, k, v, bias));
    ggml_tensor* got = blas_attention(c.ctx, q, k, v, scale, bias);
    ggml_tensor* kq = ggml_mul_mat(c.ctx, k, q);  // [Tkv, Tq, H]
    if (bias != nullptr) kq = ggml_add(c.ctx, kq, bias);
    kq = ggml_soft_max_ext(c.ctx, kq, nullptr, scale, 0.0f);
    ggml_tensor* vt = ggml_cont(c.ctx, ggml_permute(c.ctx, v, 1, 0, 2, 3));
    ggml_tensor* want = ggml_reshape_2d(
        c.ctx, ggml_cont(c.ctx, ggml_permute(c.ctx, ggml_mul_mat(c.ctx, vt, kq), 0, 2, 1, 3)), hd * H, Tq);
    std::vector<std::pair<const char*, ggml_tensor*>> wants = {{"ggml_soft_max_ext", want}};
    if (bias == nullptr) {
        ggml_tensor* flash = ggml_flash_attn_ext(c.ctx, q, k, v, nullptr, scale, 0.0f, 0.0f);
        ggml_flash_attn_ext_set_prec(flash, GGML_PREC_F32);
        wants.emplace_back("ggml_flash_attn_ext", ggml_reshape_2d(c.ctx, flash, hd * H, Tq));
    }
    Inputs inputs = {
        {qx, uniform(static_cast<size_t>(hd * H * Tq), 10, -2.0f, 2.0f)},
        {kx, uniform(static_cast<size_t>(hd * H * Tkv), 11, -2.0f, 2.0f)},
        {vx, uniform(static_cast<size_t>(hd * H * Tkv), 12)}};
    if (bias != nullptr) {
        std::vector<float> bv = uniform(static_cast<size_t>(Tkv * Tq * H), 13, -4.0f, 4.0f);
        for (size_t i = 0; i < bv.size(); ++i)
            if (i % 7 == 3 && i % static_cast<size_t>(Tkv) != 0) bv[i] = -INFINITY;
        inputs.emplace_back(bias, std::move(bv));
    }
    compute(c, got, wants, inputs, out);
}

// Logits as a step sees them: spread wide, with hidden (-inf) entries.
std::vector<float> logits(int64_t n, uint32_t seed) {
    std::vector<float> l = uniform(static_cast<size_t>(n), seed, -30.0f, 12.0f);
    for (size_t i = 1; i < l.size(); i += 11) l[i] = -INFINITY;
    return l;
}

void run_logit_row(const Row& r, Outputs& out) {
    const std::vector<float> l = logits(r.a, 14);
    test::Compute c;
    ggml_tensor* x = input(c, r.a, 1);
    ggml_tensor* want = r.kernel == Kernel::LogSumExp ? ggml_soft_max(c.ctx, x) : ggml_argmax(c.ctx, x);
    ggml_cgraph* g = ggml_new_graph(c.ctx);
    ggml_build_forward_expand(g, want);
    c.run(g, [&] { test::set(x, l); });
    const int32_t n = static_cast<int32_t>(r.a);
    if (r.kernel == Kernel::LogSumExp) {
        const float lse = logit_rows::log_sum_exp(l.data(), 0, n);
        for (const float v : l) out.got.push_back(std::isfinite(v) ? std::exp(v - lse) : 0.0f);
        out.want.emplace_back("ggml_soft_max", test::get(want));
        return;
    }
    int32_t id = 0;
    ggml_backend_tensor_get(want, &id, 0, sizeof id);
    float top = 0.0f;
    // Index and value: the value as the kernel's own pass finds it, too.
    out.got = {static_cast<float>(logit_rows::argmax(l.data(), n, top)), top, logit_rows::max_not_nan(l.data(), n)};
    out.want.emplace_back("ggml_argmax", std::vector<float>{static_cast<float>(id), l[static_cast<size_t>(id)],
                                                            l[static_cast<size_t>(id)]});
}

void run(const Row& r, Outputs& out) {
    switch (r.kernel) {
        case Kernel::Gelu: return run_gelu(r, out);
        case Kernel::Matvec:
        case Kernel::Grouped:
        case Kernel::BlasProduct:
        case Kernel::BlasGrouped: return run_product(r, out);
        case Kernel::GroupedLookup: return run_lookup(r, out);
        case Kernel::StepAttention: return run_step_attention(r, out);
        case Kernel::BlasBatched: return run_blas_batched(r, out);
        case Kernel::BlasAttention: return run_blas_attention(r, out);
        case Kernel::LogSumExp:
        case Kernel::Argmax: return run_logit_row(r, out);
    }
}

void set_threads(int n) { ASSERT_TRUE(test::set_backend_threads(test::cpu_backend(), n)); }

void PrintTo(const Row& r, std::ostream* os) { *os << r.site << " " << ggml_type_name(r.type); }

// A row, whether on the portable path (else the one this CPU takes), and the threads.
using Case = std::tuple<Row, bool, int>;

class KernelVersusOp : public testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        force_portable_kernels(std::get<1>(GetParam()));
        set_threads(std::get<2>(GetParam()));
    }
    void TearDown() override {
        force_portable_kernels(false);
        set_threads(2);
    }
};

TEST_P(KernelVersusOp, WithinTheBoundOfItsType) {
    const Row& r = std::get<0>(GetParam());
    SCOPED_TRACE(r.site);
    Outputs out;
    run(r, out);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    for (const auto& [op, want] : out.want) {
        ASSERT_EQ(out.got.size(), want.size()) << op;
        const std::string what = std::string(r.site) + " [" + ggml_type_name(r.type) + " " + std::to_string(r.a) +
                                 "x" + std::to_string(r.b) + "x" + std::to_string(r.c) + "x" + std::to_string(r.d) +
                                 "] against " + op;
        const int64_t bad = first_non_finite_wrong(out.got, want);
        if (bad >= 0) {
            ADD_FAILURE() << what << ": " << out.got[static_cast<size_t>(bad)] << " at " << bad << " where it gives "
                          << want[static_cast<size_t>(bad)];
            continue;
        }
        const double e = nmse(out.got, want);
        EXPECT_LE(e, bound(r, op)) << what << ": nmse " << e;
    }
}

std::string case_name(const testing::TestParamInfo<Case>& info) {
    static const char* const kNames[] = {"gelu",      "matvec",         "grouped",       "grouped_lookup",
                                         "step_attn", "blas_product",   "blas_grouped",  "blas_batched",
                                         "blas_attention",
                                         "log_sum_exp", "argmax"};
    const auto& [r, portable, threads] = info.param;
    std::string name = std::to_string(info.index) + "_" + kNames[static_cast<int>(r.kernel)] + "_" +
                       ggml_type_name(r.type) + (portable ? "_portable_" : "_cpu_") + std::to_string(threads) + "t";
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Rows, KernelVersusOp,
                         testing::Combine(testing::ValuesIn(kRows), testing::Bool(), testing::Values(1, 4)), case_name);

// The products' tiles are cut by shape alone, and each library computes a tile
// the same way on any thread: one thread and four give the same bytes, through
// oneDNN and through OpenBLAS.
using SameBytesCase = std::tuple<Row, bool>;

class SameBytesAtAnyThreadCount : public testing::TestWithParam<SameBytesCase> {
protected:
    void SetUp() override { force_openblas_products(std::get<1>(GetParam())); }
    void TearDown() override {
        force_openblas_products(false);
        set_threads(2);
    }
};

TEST_P(SameBytesAtAnyThreadCount, OneAndFour) {
    const Row& r = std::get<0>(GetParam());
    SCOPED_TRACE(r.site);
    Outputs one, four;
    set_threads(1);
    run(r, one);
    set_threads(4);
    run(r, four);
    ASSERT_FALSE(testing::Test::HasFatalFailure());
    ASSERT_EQ(one.got.size(), four.got.size());
    EXPECT_EQ(std::memcmp(one.got.data(), four.got.data(), one.got.size() * sizeof(float)), 0)
        << r.site << " " << ggml_type_name(r.type) << ": one thread and four differ";
}

std::vector<Row> blas_rows() {
    std::vector<Row> out;
    for (const Row& r : kRows)
        if (r.kernel == Kernel::BlasProduct || r.kernel == Kernel::BlasGrouped || r.kernel == Kernel::BlasBatched ||
            r.kernel == Kernel::BlasAttention)
            out.push_back(r);
    return out;
}

std::string same_bytes_name(const testing::TestParamInfo<SameBytesCase>& info) {
    const auto& [r, openblas] = info.param;
    std::string name = std::to_string(info.index) + "_" + ggml_type_name(r.type) + (openblas ? "_openblas" : "_dnnl");
    for (char& ch : name)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(BlasRows, SameBytesAtAnyThreadCount,
                         testing::Combine(testing::ValuesIn(blas_rows()), testing::Bool()), same_bytes_name);

// oneDNN's products in the forms and scalings blas_product.cpp calls them
// with, against doubles, and again from four threads at once: the same bytes
// on every thread. A form oneDNN would make no product for would leave its
// calls to OpenBLAS unseen.
struct DnnlCase {
    bool trans_b;
    int32_t m, n, k;
    float alpha, beta;
    int32_t pad;  // extra values at the end of each row of every operand
};

const DnnlCase kDnnlCases[] = {
    {true, 512, 256, 768, 1.0f, 0.0f, 0},      // a weight's tile
    {true, 7, 33, 4097, 1.0f, 0.0f, 3},        // a short tile of a wide weight, in strided rows
    {true, 128, 1500, 64, 0.125f, 0.0f, 704},  // attention scores, heads side by side
    {true, 33, 33, 64, 0.125f, 1.0f, 5},       // the scores over a bias
    {false, 128, 64, 1500, 1.0f, 0.0f, 0},     // the values
    {false, 1, 1, 1, 1.0f, 0.0f, 0},
    {true, 1, 1, 1, 0.5f, 1.0f, 2},
};

// op(A) [m x k] · op(B) [k x n] as the case lays them out: A's rows k + pad
// apart, B's (n or k values each) + pad apart, C's n + pad.
struct DnnlOperands {
    int32_t lda, ldb, ldc;
    std::vector<float> a, b, c0;
    explicit DnnlOperands(const DnnlCase& d)
        : lda(d.k + d.pad), ldb((d.trans_b ? d.k : d.n) + d.pad), ldc(d.n + d.pad),
          a(uniform(static_cast<size_t>(d.m) * lda, 21)),
          b(uniform(static_cast<size_t>(d.trans_b ? d.n : d.k) * ldb, 22)),
          c0(uniform(static_cast<size_t>(d.m) * ldc, 23)) {}
    float at_b(const DnnlCase& d, int32_t kk, int32_t j) const {
        return d.trans_b ? b[static_cast<size_t>(j) * ldb + kk] : b[static_cast<size_t>(kk) * ldb + j];
    }
};

// C as the case computes it, in doubles; the padding of each row as it was.
std::vector<double> dnnl_reference(const DnnlCase& d, const DnnlOperands& o) {
    std::vector<double> c(o.c0.begin(), o.c0.end());
    for (int32_t i = 0; i < d.m; ++i)
        for (int32_t j = 0; j < d.n; ++j) {
            double s = 0.0;
            for (int32_t kk = 0; kk < d.k; ++kk) s += double{o.a[static_cast<size_t>(i) * o.lda + kk]} * o.at_b(d, kk, j);
            double& v = c[static_cast<size_t>(i) * o.ldc + j];
            v = d.alpha * s + d.beta * v;
        }
    return c;
}

double nmse_of(const std::vector<float>& got, const std::vector<double>& want) {
    double err = 0.0, norm = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        err += (got[i] - want[i]) * (got[i] - want[i]);
        norm += want[i] * want[i];
    }
    return err / norm;
}

// The process's threads as the kernel counts them.
int process_threads() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

TEST(DnnlProducts, EveryFormAgainstDoublesAndTheSameOnEveryThread) {
    // oneDNN's OpenMP runtime keeps the threads of a team it has started; at
    // one thread a caller it starts none.
    const int threads_before = process_threads();
    for (const DnnlCase& d : kDnnlCases) {
        SCOPED_TRACE(testing::Message() << d.m << "x" << d.n << "x" << d.k << (d.trans_b ? " B^T" : " B"));
        const DnnlOperands o(d);
        std::vector<float> c = o.c0;
        ASSERT_TRUE(platform::dnnl_sgemm_row_major(false, d.trans_b, d.m, d.n, d.k, d.alpha, o.a.data(), o.lda,
                                                   o.b.data(), o.ldb, d.beta, c.data(), o.ldc));
        EXPECT_LE(nmse_of(c, dnnl_reference(d, o)), 1e-10);
        for (int32_t i = 0; i < d.m; ++i)
            for (int32_t j = d.n; j < o.ldc; ++j)
                ASSERT_EQ(c[static_cast<size_t>(i) * o.ldc + j], o.c0[static_cast<size_t>(i) * o.ldc + j]) << "padding";
        std::vector<std::vector<float>> again(4, o.c0);
        std::vector<std::thread> threads;
        for (auto& mine : again)
            threads.emplace_back([&] {
                for (int rep = 0; rep < 3; ++rep) {
                    mine = o.c0;
                    platform::dnnl_sgemm_row_major(false, d.trans_b, d.m, d.n, d.k, d.alpha, o.a.data(), o.lda,
                                                   o.b.data(), o.ldb, d.beta, mine.data(), o.ldc);
                }
            });
        for (auto& t : threads) t.join();
        for (const auto& mine : again)
            EXPECT_EQ(std::memcmp(mine.data(), c.data(), c.size() * sizeof(float)), 0) << "another thread's bytes";
    }
    EXPECT_EQ(process_threads(), threads_before) << "oneDNN started threads of its own";
}

// BF16 operands in the CPU's BF16 products, against doubles on the same BF16
// values: only the float sums are left. Where the CPU has no such products
// the weight is widened to F32 instead, and this is skipped.
TEST(DnnlProducts, Bf16AgainstDoublesAndTheSameOnEveryThread) {
    if (!platform::dnnl_bf16_native()) GTEST_SKIP() << "no AVX-512 BF16 on this CPU: the BF16 products are not run";
    for (const DnnlCase& d : kDnnlCases) {
        SCOPED_TRACE(testing::Message() << d.m << "x" << d.n << "x" << d.k << (d.trans_b ? " B^T" : " B"));
        DnnlOperands o(d);
        auto to_bf16 = [](std::vector<float>& v) {
            std::vector<ggml_bf16_t> h(v.size());
            ggml_fp32_to_bf16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
            ggml_bf16_to_fp32_row(h.data(), v.data(), static_cast<int64_t>(v.size()));
            return h;
        };
        const std::vector<ggml_bf16_t> a = to_bf16(o.a), b = to_bf16(o.b);
        auto call = [&](std::vector<float>& c) {
            return platform::dnnl_bf16_gemm_row_major(false, d.trans_b, d.m, d.n, d.k, d.alpha,
                                                      reinterpret_cast<const uint16_t*>(a.data()), o.lda,
                                                      reinterpret_cast<const uint16_t*>(b.data()), o.ldb, d.beta,
                                                      c.data(), o.ldc);
        };
        std::vector<float> c = o.c0;
        ASSERT_TRUE(call(c));
        EXPECT_LE(nmse_of(c, dnnl_reference(d, o)), 1e-10);
        std::vector<std::vector<float>> again(4, o.c0);
        std::vector<std::thread> threads;
        for (auto& mine : again) threads.emplace_back([&] { call(mine); });
        for (auto& t : threads) t.join();
        for (const auto& mine : again)
            EXPECT_EQ(std::memcmp(mine.data(), c.data(), c.size() * sizeof(float)), 0) << "another thread's bytes";
    }
}

}  // namespace
}  // namespace transcribe::graph
