// Running graphs on the CPU backend in tests.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "support/cpu_graphs.hpp"
#include "tiny_model.hpp"
#include "whisper/graphs.hpp"

namespace transcribe::whisper {

// Marks a hidden key in the attention masks, where 0 marks a visible one: added to a score before
// the softmax, minus infinity leaves that key no weight. The helpers here fill such masks, run
// whole graphs and compare results with the double-precision reference.
constexpr float kHidden = -std::numeric_limits<float>::infinity();

using transcribe::test::Compute;
using transcribe::test::get;
using transcribe::test::set;

// For masks whose tensors hold half floats. Both mask values, 0 and minus infinity, convert
// exactly.
inline void set_f16(ggml_tensor* t, const std::vector<float>& v) {
    std::vector<ggml_fp16_t> h(v.size());
    ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
    set(t, h);
}

// The tolerance is relative above magnitude 1 and absolute below: with rel 1e-4, a wanted -20
// allows 0.002 and a wanted 0.3 allows 0.0001. The length comes from got, so want may hold more
// rows, with want_offset choosing where to start.
inline void expect_close(const std::vector<float>& got, const std::vector<double>& want, double rel, size_t want_offset = 0) {
    for (size_t i = 0; i < got.size(); ++i) {
        const double w = want[want_offset + i];
        ASSERT_NEAR(got[i], w, rel * std::max(1.0, std::fabs(w))) << "element " << i;
    }
}

// Encoder output [T_enc][D] and full-decoder log-probabilities [seq][V].
inline std::vector<float> run_encoder(const WhisperWeights& w, const WhisperHParams& hp, const std::vector<float>& mel,
                                      int32_t frames) {
    Compute c;
    EncoderGraph g;
    build_encoder_graph(g, c.ctx, w, hp, frames, true);
    // A refused build gives an empty result without recording a failure.
    if (g.graph == nullptr) return {};
    // Inputs have no memory until the graph is allocated, so they are filled after this.
    c.allocate(g.graph);
    set(g.input, mel);
    c.compute(g.graph);
    return get(g.output);
}

inline std::vector<float> run_decoder(const WhisperWeights& w, const WhisperHParams& hp, const std::vector<float>& enc,
                                      int32_t T_enc, const std::vector<int32_t>& tokens) {
    Compute c;
    DecoderGraph g;
    const int32_t n = static_cast<int32_t>(tokens.size());
    build_decoder_graph(g, c.ctx, w, hp, n, T_enc, true);
    if (g.graph == nullptr) return {};
    c.allocate(g.graph);
    set(g.token_ids, tokens);
    set(g.encoder_out, enc);
    if (g.causal_mask != nullptr) {
        std::vector<float> m(static_cast<size_t>(n) * n);
        for (int32_t i = 0; i < n; ++i)
            for (int32_t j = 0; j < n; ++j) m[static_cast<size_t>(i) * n + j] = j <= i ? 0.0f : kHidden;
        set(g.causal_mask, m);
    }
    c.compute(g.graph);
    return get(g.output);
}

}  // namespace transcribe::whisper
