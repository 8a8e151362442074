// The MOSS adaptor and decoder graphs against a plain forward pass in doubles.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-cpp.h"
#include "moss/model.hpp"
#include "moss/prompt.hpp"
#include "support/block_refs.hpp"
#include "support/causal_lm_ref.hpp"
#include "support/moss_tiny.hpp"

namespace transcribe::moss::test {
namespace {

using transcribe::test::causal_lm_ref::expect_close;
using transcribe::test::causal_lm_ref::mul;
using transcribe::test::causal_lm_ref::Vec;

// Runs the adaptor and decoder graphs on the ggml CPU backend and compares the output with the
// same arithmetic done in doubles from the same weights. Both tests keep one order: build the
// graph in a GraphCtx, allocate it, fill the inputs, compute, copy the output, then free the
// allocator and reset the context. The decoder test repeats this for the chunks of a prompt, with
// a KvCache that carries state from one chunk to the next.
Vec add(Vec a, const Weight& b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] += b.data[i];
  return a;
}

// The owner comes first because members are initialised in order of declaration and backend copies
// its raw pointer. The backend is released with the Cpu object.
struct Cpu {
  ggml_backend_ptr owner{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
  ggml_backend_t backend = owner.get();
};

TEST(MossGraphs, AdaptorMatchesReference) {
  const WeightMap w = make_weights(13);
  Engine e("moss_graph_adaptor", keys(), w);
  ASSERT_NE(e.model, nullptr);
  const auto& m = *static_cast<const MossModel*>(e.model);
  // The reference joins two frames per row, so six frames feed three rows.
  const int32_t T_trim = 6;
  Lcg rng{5};
  std::vector<float> in(static_cast<size_t>(T_trim * D));
  for (float& v : in) v = static_cast<float>(rng.next());
  Cpu cpu;
  encdec::GraphCtx ctx;
  ASSERT_TRUE(encdec::reset_graph_ctx(ctx, 4u << 20));
  const AdaptorGraph g = build_adaptor_graph(ctx, m.weights, m.hparams, T_trim);
  ASSERT_NE(g.graph, nullptr);
  ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu.backend));
  ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, g.graph));
  // Graph tensors have no memory until the allocator has placed them, so the input can be written
  // only now.
  ggml_backend_tensor_set(g.input, in.data(), 0, in.size() * sizeof(float));
  ASSERT_EQ(ggml_backend_graph_compute(cpu.backend, g.graph), GGML_STATUS_SUCCESS);
  std::vector<float> got(static_cast<size_t>(g.T_out * H));
  // The output lives in the allocator's buffer and has to be copied out before the allocator is
  // freed.
  ggml_backend_tensor_get(g.output, got.data(), 0, got.size() * sizeof(float));
  ggml_gallocr_free(alloc);
  ctx.reset();
  Vec want;
  for (int32_t r = 0; r < g.T_out; ++r) {
    Vec x(in.begin() + r * 2 * D, in.begin() + (r + 1) * 2 * D);
    x = add(mul(w.at("adaptor.fc1.weight"), x), w.at("adaptor.fc1.bias"));
    // SiLU, x times sigmoid(x): an input of 1 gives 1 / (1 + 0.368) = 0.731.
    for (double& v : x) v = v / (1.0 + std::exp(-v));
    x = add(mul(w.at("adaptor.fc2.weight"), x), w.at("adaptor.fc2.bias"));
    const Vec y = block_ref::layer_norm(x.data(), 1, x.size(), w.at("adaptor.norm_out.weight").data.data(),
                                        w.at("adaptor.norm_out.bias").data.data(), 1e-6);
    want.insert(want.end(), y.begin(), y.end());
  }
  expect_close(got, want);
}

// Audio rows stand at scattered prompt positions; every other row is its token's embedding.
TEST(MossGraphs, DecoderChunksMatchReference) {
  const WeightMap w = make_weights(17);
  Engine e("moss_graph_decoder", keys(), w);
  ASSERT_NE(e.model, nullptr);
  const auto& m = *static_cast<const MossModel*>(e.model);
  const std::vector<int32_t> prompt = {kP1, kP2, kAudio, kAudio, 3, kAudio, kS1};
  const std::vector<int32_t> positions = {2, 3, 5};
  const auto T = static_cast<int32_t>(prompt.size());
  Lcg rng{7};
  std::vector<float> audio(positions.size() * H);
  for (float& v : audio) v = static_cast<float>(rng.next());
  std::vector<float> dense, keep;
  build_audio_injection(H, T, audio, positions, dense, keep);
  std::vector<Vec> rows;
  for (int32_t t = 0; t < T; ++t) {
    Vec r(H);
    // A keep value of 0 marks an audio row, taken from dense; otherwise the row is the embedding
    // that starts at prompt[t] * H.
    for (int i = 0; i < H; ++i)
      r[static_cast<size_t>(i)] = keep[static_cast<size_t>(t)] == 0.0f
                                      ? dense[static_cast<size_t>(t * H + i)]
                                      : w.at("dec.token_embd.weight").data[static_cast<size_t>(prompt[static_cast<size_t>(t)] * H + i)];
    rows.push_back(r);
  }
  const Vec want = transcribe::test::causal_lm_ref::last_logits(w, {.layers = 1, .n_heads = 2, .n_kv = 1, .hd = hd}, rows);
  Cpu cpu;
  // T is 7, so the first chunk size runs the prompt in one graph, while 3 gives starts 0, 3, 6
  // with lengths 3, 3, 1 and n_kv 3, 6, 7. All four combinations must match the same reference
  // logits.
  for (bool flash : {true, false})
    for (int32_t chunk : {T, 3}) {
      SCOPED_TRACE(std::string(flash ? "flash" : "soft-max") + " chunk " + std::to_string(chunk));
      // A new cache per combination keeps out the rows of the one before. It outlives the chunk
      // graphs, which are rebuilt on each pass.
      causal_lm::KvCache kv;
      ASSERT_TRUE(causal_lm::kv_init(kv, cpu.backend, 64, 1, hd, 1, 0));
      std::vector<float> got;
      for (int32_t start = 0; start < T; start += chunk) {
        const int32_t len = std::min(chunk, T - start), n_kv = start + len;
        const bool last = n_kv == T;
        encdec::GraphCtx ctx;
        ASSERT_TRUE(encdec::reset_graph_ctx(ctx, 16u << 20));
        const ChunkGraph g = build_decoder_chunk_graph(ctx, m, kv, len, n_kv, flash, last);
        ASSERT_NE(g.graph, nullptr);
        ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu.backend));
        ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, g.graph));
        std::vector<int32_t> pos(static_cast<size_t>(len));
        std::vector<int64_t> rws(static_cast<size_t>(len));
        // Position and cache row are the same absolute index: the second chunk of 3 uses 3, 4, 5,
        // behind the rows of the first.
        for (int32_t i = 0; i < len; ++i) pos[static_cast<size_t>(i)] = start + i, rws[static_cast<size_t>(i)] = start + i;
        std::vector<ggml_fp16_t> mask(static_cast<size_t>(len * n_kv));
        causal_lm::build_prefill_mask(mask.data(), n_kv, len, start);
        ggml_backend_tensor_set(g.input_ids, prompt.data() + start, 0, static_cast<size_t>(len) * sizeof(int32_t));
        ggml_backend_tensor_set(g.audio_dense, dense.data() + static_cast<size_t>(start * H), 0,
                                static_cast<size_t>(len * H) * sizeof(float));
        ggml_backend_tensor_set(g.keep_mask, keep.data() + start, 0, static_cast<size_t>(len) * sizeof(float));
        ggml_backend_tensor_set(g.positions, pos.data(), 0, pos.size() * sizeof(int32_t));
        ggml_backend_tensor_set(g.kv_idx, rws.data(), 0, rws.size() * sizeof(int64_t));
        ggml_backend_tensor_set(g.attn_mask, mask.data(), 0, mask.size() * sizeof(ggml_fp16_t));
        ASSERT_EQ(ggml_backend_graph_compute(cpu.backend, g.graph), GGML_STATUS_SUCCESS);
        // Earlier chunks serve to fill the cache; got stays empty until the chunk that ends at T.
        if (last) {
          got.resize(static_cast<size_t>(V));
          ggml_backend_tensor_get(g.logits, got.data(), 0, got.size() * sizeof(float));
        }
        ggml_gallocr_free(alloc);
        ctx.reset();
      }
      causal_lm::kv_free(kv);
      expect_close(got, want);
    }
}

}  // namespace
}  // namespace transcribe::moss::test
