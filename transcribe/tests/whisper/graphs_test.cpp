// Whisper graphs on the CPU backend against a plain forward pass of the
// same tiny network, plus the builders' refusals.
#include "whisper/graphs.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "ggml-alloc.h"
#include "harness.hpp"
#include "support/log_capture.hpp"
#include "tiny_model.hpp"

namespace transcribe::whisper {
namespace {

using test::TinySpec;

// Gives the graph tests a tiny network whose one weight map feeds both the ggml graphs, through
// the bound tensors, and the reference pass, so a mismatch points at the graph and not at the
// data. A test builds a graph into a Compute context, allocates it, fills the inputs, computes and
// reads the output back. The cached tests add an order of their own: cross K/V first, then the
// prompt, then single steps, because later graphs read what earlier ones left in the cache. The
// shape, name and refusal tests stop after building.
struct Fixture : ::testing::Test {
    TinySpec spec;
    test::WeightMap weights = test::make_weights(spec);
    WhisperHParams hp = test::make_hparams(spec);
    test::BoundWeights bound;
    // A fatal failure here makes GoogleTest skip the test body, so tests can use the bound weights
    // unchecked. The fixture is constructed anew for each test.
    void SetUp() override { ASSERT_TRUE(test::bind_on_cpu(weights, hp, test::cpu_backend(), bound)); }

    // A refused build records a failure and returns an empty vector, which the caller's size check
    // then turns into a stop before any element is compared.
    std::vector<float> encode(const std::vector<float>& mel, int32_t frames, bool flash, bool blas = false) {
        Compute c;
        EncoderGraph g;
        build_encoder_graph(g, c.ctx, bound.w, hp, frames, flash, blas);
        EXPECT_NE(g.graph, nullptr);
        if (g.graph == nullptr) return {};
        c.allocate(g.graph);
        set(g.input, mel);
        c.compute(g.graph);
        return get(g.output);
    }
};

using WhisperGraphs = Fixture;

TEST_F(WhisperGraphs, EncoderMatchesReference) {
    // ggml's attention, its flash attention, and the products and attention through the BLAS.
    for (auto [flash, blas] : {std::pair{false, false}, std::pair{true, false}, std::pair{true, true}}) {
        // The second convolution has stride 2, so 12 frames give 6 encoder positions, the maximum
        // for this network, and 8 frames give 4.
        for (int32_t frames : {12, 8}) {  // the whole positional table, then a view of it
            SCOPED_TRACE(testing::Message() << "flash " << flash << " blas " << blas << " frames " << frames);
            const auto mel = test::test_mel(spec, frames);
            const auto out = encode(mel, frames, flash, blas);
            ASSERT_EQ(out.size(), static_cast<size_t>(frames / 2 * spec.D));
            expect_close(out, test::ref_encoder(weights, spec, mel, frames), 1e-4);
        }
    }
}

// Row i belongs to the token at position n_past + i and may see keys up to and including itself.
// With 4 keys, 3 rows and no past, the rows show 1, 2 and 3 keys; the fourth key is padding and
// stays hidden in all of them.
std::vector<float> causal_mask(int32_t n_keys, int32_t n_rows, int32_t n_past) {
    std::vector<float> m(static_cast<size_t>(n_keys) * n_rows);
    for (int32_t i = 0; i < n_rows; ++i)
        for (int32_t j = 0; j < n_keys; ++j) m[static_cast<size_t>(i) * n_keys + j] = j <= n_past + i ? 0.0f : kHidden;
    return m;
}

TEST_F(WhisperGraphs, FullDecoderMatchesReference) {
    const auto mel = test::test_mel(spec, 12);
    const auto enc_ref = test::ref_encoder(weights, spec, mel, 12);
    // The decoder is fed the reference encoder's output, narrowed to float, so encoder errors
    // can't show up as decoder errors.
    const std::vector<float> enc(enc_ref.begin(), enc_ref.end());
    for (bool flash : {false, true}) {
        for (const std::vector<int32_t>& tokens : {std::vector<int32_t>{5, 17, 42}, std::vector<int32_t>{9}}) {
            SCOPED_TRACE(testing::Message() << "flash " << flash << " n " << tokens.size());
            Compute c;
            DecoderGraph g;
            const int32_t n = static_cast<int32_t>(tokens.size());
            build_decoder_graph(g, c.ctx, bound.w, hp, n, 6, flash);
            ASSERT_NE(g.graph, nullptr);
            // A lone token has no later token to hide, so the graph declares no mask input for it
            // and there is nothing to fill.
            EXPECT_EQ(g.causal_mask != nullptr, n >= 2);
            c.allocate(g.graph);
            set(g.token_ids, tokens);
            set(g.encoder_out, enc);
            if (g.causal_mask != nullptr) set(g.causal_mask, causal_mask(n, n, 0));
            c.compute(g.graph);
            expect_close(get(g.output), test::ref_decoder(weights, spec, enc_ref, 6, tokens, true), 1e-4);
        }
    }
}

// Cross K/V from a persistent encoder output, a prompt through the cached
// decoder, a step graph and a single cached token: all match the reference.
TEST_F(WhisperGraphs, CachedDecodingMatchesReference) {
    const auto mel = test::test_mel(spec, 12);
    const auto enc_ref = test::ref_encoder(weights, spec, mel, 12);
    // The first three tokens form the prompt, and the last two are decoded singly at positions 3
    // and 4.
    const std::vector<int32_t> tokens{5, 17, 42, 7, 63};
    // The last argument picks the form of the reference rows: raw logits here, log probabilities
    // below. The prompt is compared with the second and the single tokens with the first.
    const auto ref_raw = test::ref_decoder(weights, spec, enc_ref, 6, tokens, false);
    const auto ref_log = test::ref_decoder(weights, spec, enc_ref, 6, {5, 17, 42}, true);
    for (int32_t kv_type : {0, 1}) {
        for (bool flash : {false, true}) {
            SCOPED_TRACE(testing::Message() << "kv_type " << kv_type << " flash " << flash);
            // Type 0 keeps the cache in full precision. Type 1 stores half floats, whose rounding
            // runs through the attention and needs the wider tolerance.
            const double tol = kv_type == 0 ? 1e-4 : 2e-2;
            EncoderOutput eo;
            ASSERT_TRUE(enc_out_init(eo, test::cpu_backend(), spec.D, 6));
            set(eo.enc_out, std::vector<float>(enc_ref.begin(), enc_ref.end()));
            KvCache kv;
            ASSERT_TRUE(kv_cache_init(kv, test::cpu_backend(), spec.T, 6, spec.D, spec.n_dec, kv_type));
            // The single-sequence cache rounds its cross capacity up to a multiple of 256, so 6
            // encoder positions get 256 slots. The 250 unused ones have to be masked out.
            ASSERT_EQ(kv.n_cross_cap, 256);
            {
                Compute c;
                DecoderGraph g;
                // This must run before any cached decoder graph, which takes its cross keys and
                // values from kv instead of from the encoder output. The results outlive this
                // scope because they sit in the cache's own buffer.
                build_cross_kv_graph(g, c.ctx, bound.w, hp, kv, eo.enc_out, 6);
                ASSERT_NE(g.graph, nullptr);
                c.allocate(g.graph);
                c.compute(g.graph);
            }
            // One row of the cross mask: the 6 real positions are open and the rest of the 256
            // hidden.
            std::vector<float> cross(256, kHidden);
            std::fill(cross.begin(), cross.begin() + 6, 0.0f);
            {  // prompt of three tokens, keys padded to 4
                Compute c;
                DecoderGraph g;
                // Three tokens, no past, 6 encoder positions and padding to 4. The flag before
                // flash is false, so the output is log probabilities.
                build_decoder_kv_graph(g, c.ctx, bound.w, hp, kv, 3, 0, 6, 4, false, flash);
                ASSERT_NE(g.graph, nullptr);
                ASSERT_NE(g.causal_mask, nullptr);
                EXPECT_EQ(g.causal_mask->ne[0], 4);
                ASSERT_NE(g.cross_mask, nullptr);
                c.allocate(g.graph);
                set(g.token_ids, std::vector<int32_t>{5, 17, 42});
                set(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), std::vector<int32_t>{0, 1, 2});
                set(g.causal_mask, causal_mask(4, 3, 0));
                std::vector<float> cm;
                // The cross mask wants one row per query token, here 3 rows of 256.
                for (int i = 0; i < 3; ++i) cm.insert(cm.end(), cross.begin(), cross.end());
                set(g.cross_mask, cm);
                c.compute(g.graph);
                expect_close(get(g.output), ref_log, tol);
            }
            {  // the fourth and fifth tokens through one step graph; the cross mask is set once
                Compute c;
                StepGraph g;
                // The graph is built for all spec.T key slots, so its shape doesn't depend on the
                // position. Token, position, cache slot and self mask are inputs, which lets one
                // allocation serve both steps.
                build_step_graph(g, c.ctx, bound.w, hp, kv, spec.T, 6, flash);
                ASSERT_NE(g.graph, nullptr);
                c.allocate(g.graph);
                set(g.token_id, std::vector<int32_t>{7});
                set(g.pos_id, std::vector<int32_t>{3});
                set(g.kv_idx, std::vector<int64_t>{3});
                // Slots 0 to 2 hold the prompt and slot 3 is the one this step writes, so four are
                // open. The unwritten slots must stay hidden or their contents would enter the
                // attention.
                std::vector<float> m(spec.T, kHidden);
                std::fill(m.begin(), m.begin() + 4, 0.0f);
                set_f16(g.self_mask, m);
                set(g.cross_mask, cross);
                c.compute(g.graph);
                // The step yields a single row of logits, compared with the reference row at
                // position 3.
                expect_close(get(g.logits), ref_raw, tol, 3 * spec.V);
                set(g.token_id, std::vector<int32_t>{63});
                set(g.pos_id, std::vector<int32_t>{4});
                set(g.kv_idx, std::vector<int64_t>{4});
                // Opens slot 4 for the token now being decoded. The earlier slots stay open, so it
                // attends to the four tokens before it and to itself.
                m[4] = 0.0f;
                set_f16(g.self_mask, m);
                c.compute(g.graph);
                expect_close(get(g.logits), ref_raw, tol, 4 * spec.V);
            }
            {  // the fifth token through the cached decoder, raw logits, no causal mask
                Compute c;
                DecoderGraph g;
                // One token with a past of 4 decodes position 4 again, over the slot the step
                // graph has just filled. The 5 keys with padding 1 need no rounding, so no causal
                // mask is declared.
                build_decoder_kv_graph(g, c.ctx, bound.w, hp, kv, 1, 4, 6, 1, true, flash);
                ASSERT_NE(g.graph, nullptr);
                EXPECT_EQ(g.causal_mask, nullptr);
                EXPECT_TRUE(g.block_outs.empty());
                c.allocate(g.graph);
                set(g.token_ids, std::vector<int32_t>{63});
                set(ggml_graph_get_tensor(g.graph, "dec.pos_ids"), std::vector<int32_t>{4});
                set(g.cross_mask, cross);
                c.compute(g.graph);
                expect_close(get(g.output), ref_raw, tol, 4 * spec.V);
            }
            kv_cache_free(kv);
            enc_out_free(eo);
        }
    }
}

// Two sequences share one cache and one graph but must not see each other; each is compared with
// its own separate reference.
TEST_F(WhisperGraphs, BatchedStepsMatchSeparateSequences) {
    const auto mel_a = test::test_mel(spec, 12, 3), mel_b = test::test_mel(spec, 12, 11);
    const auto enc_a = test::ref_encoder(weights, spec, mel_a, 12), enc_b = test::ref_encoder(weights, spec, mel_b, 12);
    const std::vector<std::vector<int32_t>> seqs{{5, 17, 42}, {9, 3, 88}};
    const auto ref_a = test::ref_decoder(weights, spec, enc_a, 6, seqs[0], false);
    const auto ref_b = test::ref_decoder(weights, spec, enc_b, 6, seqs[1], false);

    KvCache kv;
    ASSERT_TRUE(kv_cache_init_batched(kv, test::cpu_backend(), spec.T, 6, spec.D, spec.n_dec, 2, 0));
    // The batched cache keeps the exact encoder length, with no rounding to 256.
    EXPECT_EQ(kv.n_cross_cap, 6);
    EXPECT_EQ(ggml_nelements(kv.k_cross), 6 * spec.D * spec.n_dec * 2);
    {
        Compute c;
        DecoderGraph g;
        build_cross_kv_graph_batched(g, c.ctx, bound.w, hp, kv, 6, 2);
        ASSERT_NE(g.graph, nullptr);
        c.allocate(g.graph);
        // Sequences lie one after the other, a then b, and this order has to match the token order
        // and the split of the logits below.
        std::vector<float> both(enc_a.begin(), enc_a.end());
        both.insert(both.end(), enc_b.begin(), enc_b.end());
        set(g.encoder_out, both);
        c.compute(g.graph);
    }
    Compute c;
    BatchedStepGraph g;
    build_step_graph_batched(g, c.ctx, bound.w, hp, kv, spec.T, 6, 2, true);
    ASSERT_NE(g.graph, nullptr);
    c.allocate(g.graph);
    // 6 encoder positions for each of 2 sequences. The capacity is exact, so there is nothing to
    // hide.
    set_f16(g.cross_mask, std::vector<float>(12, 0.0f));  // once, as the batch decoder sets it
    // The tokens go in singly from an empty cache, with both sequences at the same position in
    // every step.
    for (int32_t pos = 0; pos < 3; ++pos) {
        SCOPED_TRACE(pos);
        set(g.token_ids, std::vector<int32_t>{seqs[0][pos], seqs[1][pos]});
        set(g.pos_ids, std::vector<int32_t>{pos, pos});
        set(g.kv_idx, std::vector<int64_t>{pos, pos});
        // One row of spec.T slots per sequence. At position 1 with 8 slots, entries 0, 1, 8 and 9
        // are open.
        std::vector<float> self(2 * spec.T, kHidden);
        for (int s = 0; s < 2; ++s) std::fill(self.begin() + s * spec.T, self.begin() + s * spec.T + pos + 1, 0.0f);
        set_f16(g.self_mask, self);
        c.compute(g.graph);
        const auto logits = get(g.logits);
        // The first V logits belong to sequence a and the rest to b; the offset selects the
        // reference row for this position.
        expect_close(std::vector<float>(logits.begin(), logits.begin() + spec.V), ref_a, 1e-4, pos * spec.V);
        expect_close(std::vector<float>(logits.begin() + spec.V, logits.end()), ref_b, 1e-4, pos * spec.V);
    }
    kv_cache_free(kv);
}

TEST_F(WhisperGraphs, DeclaredMasksFollowPaddingAndCrossCapacity) {
    // Raises the length limit so that 448 cache slots pass the builders' checks. The bound weights
    // stay tiny, which is enough because these graphs are built and not computed.
    WhisperHParams big = hp;
    big.dec_max_target_positions = 448;
    KvCache kv;
    ASSERT_TRUE(kv_cache_init(kv, test::cpu_backend(), 448, 1500, spec.D, spec.n_dec, 0));
    EXPECT_EQ(kv.n_cross_cap, 1536);
    struct Case {
        int32_t n_tokens, n_past, kv_pad, T_enc;
        int64_t causal_keys;  // 0: no causal mask
        bool cross;
    };
    // The key count is n_past + n_tokens rounded up to kv_pad: 4 becomes 32 and 41 becomes 64.
    // Even a single token then needs a causal mask, to hide the padding. In the last case 41 keys
    // need no rounding and 1536 encoder positions fill the cross capacity, so neither mask exists.
    const Case cases[] = {
        {4, 0, 32, 1500, 32, true},
        {1, 40, 32, 1500, 64, true},
        {1, 40, 1, 1536, 0, false},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(testing::Message() << k.n_tokens << "/" << k.n_past << "/" << k.kv_pad);
        Compute c;
        DecoderGraph g;
        build_decoder_kv_graph(g, c.ctx, bound.w, big, kv, k.n_tokens, k.n_past, k.T_enc, k.kv_pad, true, true);
        ASSERT_NE(g.graph, nullptr);
        if (k.causal_keys == 0) {
            EXPECT_EQ(g.causal_mask, nullptr);
        } else {
            ASSERT_NE(g.causal_mask, nullptr);
            EXPECT_EQ(g.causal_mask->ne[0], k.causal_keys);
            EXPECT_EQ(g.causal_mask->ne[1], k.n_tokens);
        }
        EXPECT_EQ(g.cross_mask != nullptr, k.cross);
        if (k.cross) {
            EXPECT_EQ(g.cross_mask->ne[0], 1536);
        }
    }
    // The step graph sizes its cross mask by the cache's capacity of 1536 too, not by the 1500
    // positions in use.
    Compute c;
    StepGraph s;
    build_step_graph(s, c.ctx, bound.w, big, kv, 448, 1500, true);
    ASSERT_NE(s.graph, nullptr);
    ASSERT_NE(s.cross_mask, nullptr);
    EXPECT_EQ(s.cross_mask->ne[0], 1536);
    kv_cache_free(kv);
}

// Every decoder graph is built from the same block, whose parts carry the
// graph's prefix and the layer, so dumps and tests can find them by name.
TEST_F(WhisperGraphs, DecoderGraphsNameTheirBlockParts) {
    KvCache kv;
    ASSERT_TRUE(kv_cache_init(kv, test::cpu_backend(), spec.T, 6, spec.D, spec.n_dec, 0));
    // The batched step graph needs a cache laid out for its number of sequences, so the two kinds
    // of cache are kept apart.
    KvCache batched;
    ASSERT_TRUE(kv_cache_init_batched(batched, test::cpu_backend(), spec.T, 6, spec.D, spec.n_dec, 2, 0));
    struct Case {
        const char* prefix;
        // The graph struct dies with the lambda, but the ggml_cgraph it points to lives in the
        // context, so the returned pointer holds as long as the caller's Compute does.
        std::function<ggml_cgraph*(ggml_context*)> build;
    };
    const Case cases[] = {
        {"dec", [&](ggml_context* ctx) { DecoderGraph g; build_decoder_graph(g, ctx, bound.w, hp, 3, 6, true); return g.graph; }},
        {"dec", [&](ggml_context* ctx) { DecoderGraph g; build_decoder_kv_graph(g, ctx, bound.w, hp, kv, 2, 1, 6, 1, true, false); return g.graph; }},
        {"step", [&](ggml_context* ctx) { StepGraph g; build_step_graph(g, ctx, bound.w, hp, kv, spec.T, 6, true); return g.graph; }},
        {"step", [&](ggml_context* ctx) { BatchedStepGraph g; build_step_graph_batched(g, ctx, bound.w, hp, batched, 8, 6, 2, true); return g.graph; }},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.prefix);
        Compute c;
        ggml_cgraph* graph = k.build(c.ctx);
        ASSERT_NE(graph, nullptr);
        for (int32_t l = 0; l < spec.n_dec; ++l) {
            for (const char* part : {"q", "k", "v", "self_attn", "cross_q", "cross_attn", "ffn", "out"}) {
                // For example step.block.0.cross_attn. Renaming a part in the shared block breaks
                // the lookup for both prefixes.
                const std::string name = std::string(k.prefix) + ".block." + std::to_string(l) + "." + part;
                EXPECT_NE(ggml_graph_get_tensor(graph, name.c_str()), nullptr) << name;
            }
        }
    }
    Compute c;
    EncoderGraph enc;
    build_encoder_graph(enc, c.ctx, bound.w, hp, 12, true);
    ASSERT_NE(enc.graph, nullptr);
    for (const char* name : {"enc.block.0.attn", "enc.block.0.ffn", "enc.block.0.out"})
        EXPECT_NE(ggml_graph_get_tensor(enc.graph, name), nullptr) << name;
    kv_cache_free(kv);
    kv_cache_free(batched);
}

TEST_F(WhisperGraphs, RefusalsLogOneLineAndBuildNothing) {
    KvCache kv;
    ASSERT_TRUE(kv_cache_init(kv, test::cpu_backend(), spec.T, 6, spec.D, spec.n_dec, 0));
    KvCache batched;
    ASSERT_TRUE(kv_cache_init_batched(batched, test::cpu_backend(), spec.T, 6, spec.D, spec.n_dec, 2, 0));
    struct Case {
        const char* name;
        std::function<ggml_cgraph*(ggml_context*)> build;
        const char* log;  // nullptr: silent
    };
    // The sizes sit just past a limit: 14 frames give 7 positions where 6 fit, 9 tokens exceed 8,
    // and 2 tokens after a past of 7 need 9 of 8 cache slots. A count of zero sequences is refused
    // without a message.
    const Case cases[] = {
        {"odd frames", [&](ggml_context* ctx) { EncoderGraph g; build_encoder_graph(g, ctx, bound.w, hp, 11, true); return g.graph; },
         "whisper encoder: n_mel_frames=11 must be even (stride-2 conv2 would produce fractional T_enc)"},
        {"too many frames", [&](ggml_context* ctx) { EncoderGraph g; build_encoder_graph(g, ctx, bound.w, hp, 14, true); return g.graph; },
         "whisper encoder: T_enc=7 exceeds max_source_positions=6"},
        {"decoder too long", [&](ggml_context* ctx) { DecoderGraph g; build_decoder_graph(g, ctx, bound.w, hp, 9, 6, true); return g.graph; },
         "whisper decoder: seq_len=9 exceeds max_target_positions=8"},
        {"cached past the cache", [&](ggml_context* ctx) { DecoderGraph g; build_decoder_kv_graph(g, ctx, bound.w, hp, kv, 2, 7, 6, 1, true, true); return g.graph; },
         "whisper decoder_kv: n_kv=9 exceeds n_ctx=8"},
        {"step past the cache", [&](ggml_context* ctx) { StepGraph g; build_step_graph(g, ctx, bound.w, hp, kv, 9, 6, true); return g.graph; },
         "whisper step: max_n_kv=9 exceeds kv_cache.n_ctx=8"},
        {"step without keys", [&](ggml_context* ctx) { StepGraph g; build_step_graph(g, ctx, bound.w, hp, kv, 0, 6, true); return g.graph; },
         "whisper step: invalid arg (max_n_kv=0, T_enc=6)"},
        {"batched without flash", [&](ggml_context* ctx) { BatchedStepGraph g; build_step_graph_batched(g, ctx, bound.w, hp, batched, 8, 6, 2, false); return g.graph; },
         "whisper step(batched): requires flash path"},
        {"batched no sequences", [&](ggml_context* ctx) { BatchedStepGraph g; build_step_graph_batched(g, ctx, bound.w, hp, batched, 8, 6, 0, true); return g.graph; },
         nullptr},
        {"batched cross no sequences", [&](ggml_context* ctx) { DecoderGraph g; build_cross_kv_graph_batched(g, ctx, bound.w, hp, batched, 6, 0); return g.graph; },
         nullptr},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        // Created anew for each case, so the line count covers that build alone and not the cache
        // setup above.
        test::LogCapture logs;
        Compute c;
        EXPECT_EQ(k.build(c.ctx), nullptr);
        if (k.log == nullptr) {
            EXPECT_TRUE(logs.lines().empty());
        } else {
            ASSERT_EQ(logs.lines().size(), 1u);
            EXPECT_EQ(logs.lines()[0].level, TRANSCRIBE_LOG_LEVEL_ERROR);
            EXPECT_EQ(logs.lines()[0].text, k.log);
        }
    }
    // The limits are inclusive: 8 keys in a cache of 8 slots still build.
    StepGraph at_limit;
    Compute c;
    build_step_graph(at_limit, c.ctx, bound.w, hp, kv, spec.T, 6, true);
    EXPECT_NE(at_limit.graph, nullptr);
    kv_cache_free(kv);
    kv_cache_free(batched);
}

TEST(WhisperCache, UnsupportedTypeAllocatesNothing) {
    test::cpu_backend();  // its loading is logged too
    test::LogCapture logs;
    KvCache kv;
    // The type is refused before any allocation, so kv stays empty and can be initialised again
    // below.
    EXPECT_FALSE(kv_cache_init(kv, test::cpu_backend(), 8, 6, 16, 1, 2));
    EXPECT_EQ(kv.buffer, nullptr);
    ASSERT_EQ(logs.lines().size(), 1u);
    EXPECT_EQ(logs.lines()[0].text, "whisper kv_cache: unsupported kv_type=2 (only F16/F32)");
    ASSERT_TRUE(kv_cache_init_batched(kv, test::cpu_backend(), 8, 1500, 16, 1, 4, 0));
    // 1500 positions, 4 sequences and width 16 with one layer: the batched cache doesn't round up
    // to 1536.
    EXPECT_EQ(ggml_nelements(kv.k_cross), 1500 * 4 * 16);
    // The type check comes before the old buffer is released, so a refused call leaves the
    // existing cache in place.
    EXPECT_FALSE(kv_cache_init_batched(kv, test::cpu_backend(), 8, 1500, 16, 1, 4, 5));
    EXPECT_NE(kv.buffer, nullptr);  // the old cache is kept
    kv_cache_free(kv);
    // Freeing also resets the sequence count from 4 to 1 and clears the tensor pointers.
    EXPECT_EQ(kv.n_seq, 1);
    EXPECT_EQ(kv.k_self, nullptr);
}

}  // namespace
}  // namespace transcribe::whisper
