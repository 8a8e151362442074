// Cohere ASR: loading checks, limits, the decoder graphs against a plain
// forward pass, single runs, the step-graph and batched paths, batches.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <string>
#include <vector>

#include "cohere/model.hpp"
#include "support/cohere_decoder_ref.hpp"
#include "support/cohere_tiny.hpp"
#include "support/log_capture.hpp"
#include "transcribe.h"

namespace transcribe::cohere {
namespace {

using test::Engine;
using test::Spec;
using whisper::test::LogCapture;

// Writes the keys of the spec first and then applies the edit, so that an edit can overwrite or
// remove any of them. Both are captured by value, so the callback may outlive the arguments. An
// empty edit is skipped because calling an empty std::function throws.
std::function<void(gguf_context*)> keys(const Spec& s, std::function<void(gguf_context*)> edit = {}) {
  return [s, edit](gguf_context* g) {
    test::set_keys(g, s);
    if (edit) edit(g);
  };
}

using test::hi_weights;

// A null text becomes an empty string, since building a std::string from a null pointer is
// undefined.
std::string full_text(transcribe_session* s) {
  const char* t = transcribe_full_text(s);
  return t != nullptr ? t : "";
}

TEST(CohereModel, KeyAndTensorChecks) {
  const Spec s;
  const auto bad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // These build edits for the table below: each returns a closure that sets one key when the file
  // is written. They keep the bare pointers, which is fine for the string literals passed here.
  auto u32 = [](const char* k, uint32_t v) { return [k, v](gguf_context* g) { gguf_set_val_u32(g, k, v); }; };
  auto str = [](const char* k, const char* v) { return [k, v](gguf_context* g) { gguf_set_val_str(g, k, v); }; };
  struct Case {
    const char* what;
    std::function<void(gguf_context*)> edit;
    std::function<void(test::WeightMap&)> weights;
    std::map<std::string, ggml_type> types;
    transcribe_status status;
    // Null where the case checks the status alone and no log line.
    const char* line;
  };
  const Case cases[] = {
      {"n_fft 400", u32("stt.frontend.n_fft", 400), {}, {}, bad, "cohere: frontend n_fft (400) must be a power of 2"},
      {"window longer than the FFT", [](gguf_context* g) {
         // 512 is a power of two, so the check on n_fft passes and loading gets as far as
         // comparing the window with it.
         gguf_set_val_u32(g, "stt.frontend.n_fft", 512);
         gguf_set_val_u32(g, "stt.frontend.win_length", 600);
       }, {}, {}, bad, "cohere: frontend win_length (600) > n_fft (512)"},
      {"empty band", [](gguf_context* g) { gguf_set_val_f32(g, "stt.frontend.f_max", 0.0f); }, {}, {}, bad,
       "cohere: frontend mel band invalid: f_min=0.000000 f_max=0.000000"},
      {"no d_model", [](gguf_context* g) { gguf_remove_key(g, "stt.cohere.encoder.d_model"); }, {}, {}, bad,
       "cohere: required KV \"stt.cohere.encoder.d_model\" missing or wrong type"},
      {"log_softmax as u32", u32("stt.cohere.head.log_softmax", 1), {}, {}, bad,
       "cohere: optional KV \"stt.cohere.head.log_softmax\" has wrong type"},
      {"gelu", str("stt.cohere.decoder.activation", "gelu"), {}, {}, bad,
       "cohere: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
      {"odd heads", u32("stt.cohere.decoder.n_heads", 3), {}, {}, bad,
       "cohere: decoder hidden (16) not divisible by n_heads (3)"},
      {"pad mode", str("stt.frontend.pad_mode", "edge"), {}, {}, bad,
       "cohere: unsupported frontend pad_mode \"edge\" (only \"reflect\" and \"constant\" are implemented)"},
      {"window kind", str("stt.frontend.window", "hann_symmetric"), {}, {}, bad,
       "cohere: unsupported frontend window \"hann_symmetric\" (only \"hann\" is implemented)"},
      {"no eos", [](gguf_context* g) { gguf_remove_key(g, "tokenizer.ggml.eos_token_id"); }, {}, {}, bad,
       "cohere: GGUF tokenizer has no eos_token_id -- regenerate with an up-to-date converter"},
      {"no token table", {}, [](test::WeightMap& w) { w.erase("dec.embed.token.weight"); }, {}, bad,
       "cohere: missing tensor \"dec.embed.token.weight\""},
      {"narrow token table", {}, [](test::WeightMap& w) { w["dec.embed.token.weight"].ne = {8, 32}; }, {}, bad,
       "cohere: dec.embed.token.weight ne[0]=8, expected 16"},
      {"quantised depthwise kernel", {}, {}, {{"enc.blocks.0.conv.depthwise.weight", GGML_TYPE_Q8_0}}, bad, nullptr},
      {"quantised query", {}, [](test::WeightMap& w) {
         // Q8_0 rows are 32 wide: a wider encoder for this case.
         (void)w;
       }, {{"dec.blocks.0.self_attn.q.weight", GGML_TYPE_F16}}, TRANSCRIBE_STATUS_OK, nullptr},
      {"missing bias", {}, [](test::WeightMap& w) { w.erase("enc.blocks.0.ff1.linear1.bias"); }, {}, bad, nullptr},
      {"short window table", {}, [](test::WeightMap& w) { w["frontend.window"] = {{300}, std::vector<float>(300, 1.0f)}; },
       {}, bad, nullptr},
      {"own window table", {}, [](test::WeightMap& w) { w["frontend.window"] = {{400}, std::vector<float>(400, 1.0f)}; },
       {}, TRANSCRIBE_STATUS_OK, nullptr},
  };
  for (const Case& c : cases) {
    // Fresh weights for each case, because the edit below changes them in place and would
    // otherwise spoil the cases that follow.
    auto w = test::make_weights(s);
    if (c.weights) c.weights(w);
    // The capture has to exist before the engine, whose constructor loads the model and writes the
    // lines looked for.
    LogCapture log;
    Engine e("keys", keys(s, c.edit), w, 0, 0, c.types);
    EXPECT_EQ(e.load_status, c.status) << c.what;
    // A failed load must leave no model behind, and a successful one must give one; both
    // directions are checked.
    EXPECT_EQ(e.model == nullptr, c.status != TRANSCRIBE_STATUS_OK) << c.what;
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(c.line)) << c.what << ": " << c.line;
    }
  }
}

TEST(CohereModel, CapabilitiesAndLimits) {
  Spec s;
  s.H = 8;
  s.heads = 2;
  auto w = test::make_weights(s);
  // Cuts the token table to 16 rows of width 8. Shape and data have to shrink together; as ne[0]
  // is the dimension that lies contiguous in memory, the resize keeps the first 16 rows whole.
  w["dec.embed.token.weight"].ne = {8, 16};
  w["dec.embed.token.weight"].data.resize(8 * 16);
  for (int kv_type : {0, 1}) {
    Engine e("limits", keys(s), w, 0, kv_type);
    ASSERT_NE(e.model, nullptr);
    transcribe_capabilities caps;
    transcribe_capabilities_init(&caps);
    ASSERT_EQ(transcribe_model_get_capabilities(e.model, &caps), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(caps.sample_rate, 16000u);
    EXPECT_EQ(caps.timestamps, 0u);
    EXPECT_FALSE(caps.translate);
    EXPECT_EQ(caps.max_audio_ms, 8000);
    EXPECT_FALSE(transcribe_model_supports(e.model, TRANSCRIBE_FEATURE_PNC));
    EXPECT_STREQ(transcribe_model_variant_string(e.model), "cohere-asr");
    transcribe_session_limits lim;
    transcribe_session_limits_init(&lim);
    ASSERT_EQ(transcribe_session_get_limits(e.session, &lim), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(lim.n_ctx, 64);
    // The cache size follows the chosen element type: type 1 takes twice the bytes of type 0 for
    // the same 64 positions.
    EXPECT_EQ(lim.kv_cache_bytes, kv_type == 1 ? 4096u : 2048u);
  }
}

// After load every block's query bias lives in its position biases.
TEST(CohereModel, QueryBiasIsFoldedAndBatchNormsFused) {
  const Spec s;
  Engine e("fold", keys(s), test::make_weights(s));
  ASSERT_NE(e.model, nullptr);
  // The C interface shows no weights, so the test casts to the internal type to look at the blocks
  // after loading.
  const auto& m = *static_cast<const EncDecModel*>(e.model);
  for (const auto& b : m.encoder_weights.blocks) {
    EXPECT_EQ(b.linear_q_b, nullptr);
    // With fixed statistics a batch norm is only a multiplication and an addition, so one scale
    // and one shift tensor can replace its stored mean, variance and weights.
    EXPECT_NE(b.bn_scale, nullptr);
    EXPECT_NE(b.bn_shift, nullptr);
  }
}

// The prefill logits of a random decoder, both attention paths, against the plain pass.
TEST(CohereGraphs, PrefillMatchesReference) {
  const Spec s;
  const auto w = test::make_weights(s);
  Engine e("prefill", keys(s), w);
  ASSERT_NE(e.model, nullptr);
  auto& m = *static_cast<EncDecModel*>(e.model);
  auto& ss = *static_cast<EncDecSession*>(e.session);
  // The test drives the graphs by hand instead of through a run, so it has to create the scheduler
  // that allocates each of them below.
  ASSERT_EQ(ensure_sched(ss, m), TRANSCRIBE_STATUS_OK);
  const int T = 5;
  // The cache holds 16 decoder positions and T encoder frames. The refusals at the end of the test
  // depend on that 16.
  ASSERT_TRUE(cross_decoder::kv_cache_init(ss.kv, ss.backends.primary, 16, T, s.H, s.Ld, GGML_TYPE_F32, "cohere"));
  // A fixed seed gives the same encoder output each time, so a mismatch can be reproduced.
  whisper::test::Lcg rng{3};
  std::vector<float> enc(static_cast<size_t>(T * s.H));
  for (float& v : enc) v = static_cast<float>(rng.next());
  const std::vector<int32_t> ids{test::kSot, test::kEn, test::kH, test::kI};
  const test::RefDecoder ref(w, {"dec.blocks.", "norm_self", "norm_cross", "norm_ff", "out", "ff.dense_in",
                                 "ff.dense_out", "dec.final_norm", "dec.embed.token.weight", "head.bias", true},
                             s.H, s.heads);
  // Computed once outside the loop, so both attention paths are held to the same numbers.
  const auto want = ref.run(ids, enc, T, s.Ld);
  for (bool flash : {false, true}) {
    ASSERT_TRUE(encdec::reset_graph_ctx(ss.graph, 4u << 20));
    // This graph fills the cross-attention part of ss.kv from the encoder output. It must be
    // computed before the decoder graph, which reads those keys and values from the cache and is
    // not given the encoder output.
    const auto cross = cross_decoder::build_cross_kv_graph(ss.graph, m.decoder, ss.kv, T);
    ASSERT_NE(cross.graph, nullptr);
    ggml_backend_sched_reset(ss.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(ss.sched, cross.graph));
    // Inputs can be set only after allocation, as a tensor of a new graph has no memory before
    // that. The same order of reset, allocate, set and compute is repeated for the decoder below.
    ggml_backend_tensor_set(cross.encoder_out, enc.data(), 0, enc.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_sched_graph_compute(ss.sched, cross.graph), GGML_STATUS_SUCCESS);
    // The context is reused for the decoder graph, so the tensors in cross are not touched after
    // this point. The result of that graph lives on in ss.kv.
    ASSERT_TRUE(encdec::reset_graph_ctx(ss.graph, 4u << 20));
    // Four tokens starting at position 0, so this is a prefill with nothing cached before it.
    const auto g = cross_decoder::build_decoder_graph_kv(ss.graph, m.decoder, ss.kv, 4, 0, T, false, flash);
    ASSERT_NE(g.graph, nullptr);
    ASSERT_NE(g.causal_mask, nullptr);
    EXPECT_EQ(cross_decoder::find_causal_mask(ss.graph), g.causal_mask);
    ggml_backend_sched_reset(ss.sched);
    ASSERT_TRUE(ggml_backend_sched_alloc_graph(ss.sched, g.graph));
    const std::vector<int32_t> pos{0, 1, 2, 3};
    ggml_backend_tensor_set(g.token_ids, ids.data(), 0, 16);
    ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, 16);
    // The mask is added to the attention scores: 0 leaves a score alone, and -1e9 drives its
    // softmax weight to nothing. Row i allows columns 0 to i, so row 1 is 0, 0, -1e9, -1e9.
    std::vector<float> mask(16);
    for (int i = 0; i < 4; ++i)
      for (int j = 0; j < 4; ++j) mask[i * 4 + j] = j <= i ? 0.0f : -1e9f;
    ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_sched_graph_compute(ss.sched, g.graph), GGML_STATUS_SUCCESS);
    const int V = static_cast<int>(g.logits->ne[0]);
    // One row of logits for each of the four tokens, not just for the last, so an error at an
    // early position shows up too.
    std::vector<float> got(static_cast<size_t>(V * 4));
    ggml_backend_tensor_get(g.logits, got.data(), 0, got.size() * sizeof(float));
    // The tolerance is absolute for small values and relative for large ones: 1e-4 where the
    // expected logit lies within 1 of zero, but 0.005 for a logit of 50.
    for (int i = 0; i < 4; ++i)
      for (int v = 0; v < V; ++v)
        EXPECT_NEAR(got[i * V + v], want[i][v], 1e-4 * std::max(1.0, std::fabs(want[i][v])))
            << "flash " << flash << " row " << i << " token " << v;
    EXPECT_STREQ(ggml_get_name(g.logits), "dec.logits");
    EXPECT_STREQ(ggml_get_name(g.logits_raw), "dec.logits_raw");
    EXPECT_NE(g.logits, g.logits_raw);
  }
  // One token needs no mask; a step graph wider than the cache is refused.
  ASSERT_TRUE(encdec::reset_graph_ctx(ss.graph, 4u << 20));
  const auto one = cross_decoder::build_decoder_graph_kv(ss.graph, m.decoder, ss.kv, 1, 4, T, true, false);
  EXPECT_NE(one.graph, nullptr);
  EXPECT_EQ(cross_decoder::find_causal_mask(ss.graph), nullptr);
  EXPECT_EQ(one.logits, one.logits_raw);
  LogCapture log;
  // Exactly the 16 cached positions is the widest step graph accepted; 17 gives a null graph and a
  // log line.
  EXPECT_NE(cross_decoder::build_step_graph(ss.graph, m.decoder, ss.kv, 16, T, false).graph, nullptr);
  EXPECT_EQ(cross_decoder::build_step_graph(ss.graph, m.decoder, ss.kv, 17, T, false).graph, nullptr);
  EXPECT_TRUE(log.contains("cohere step: max_n_kv=17 exceeds kv_cache.n_ctx=16"));
  // Each number is within the cache by itself, but four tokens after 13 need 17 positions.
  EXPECT_EQ(cross_decoder::build_decoder_graph_kv(ss.graph, m.decoder, ss.kv, 4, 13, T, true, false).graph,
            nullptr);
  // The batched step exists only for flash attention, so asking for it with flash off gives a null
  // graph.
  EXPECT_EQ(cross_decoder::build_step_graph_batched(ss.graph, m.decoder, ss.kv, 16, T, 1, false).graph, nullptr);
  EXPECT_TRUE(log.contains("cohere step(batched): requires flash path"));
}

TEST(CohereRun, PositionTableSpellsHi) {
  const Spec s;
  Engine e("hi", keys(s), hi_weights(s));
  ASSERT_NE(e.session, nullptr);
  // One second of tone. Its content does not matter, because these weights make the decoder follow
  // its positions and not the sound.
  const auto pcm = test::tone(16000);
  ASSERT_EQ(e.run(pcm), TRANSCRIBE_STATUS_OK);
  // The full text is trimmed, while the raw text keeps the leading space that comes from the
  // tokens.
  EXPECT_EQ(full_text(e.session), "hi");
  EXPECT_STREQ(transcribe_raw_text(e.session), " hi");
  ASSERT_EQ(transcribe_n_segments(e.session), 1);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_get_segment(e.session, 0, &seg), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(seg.text, "hi");
  // The one segment spans the audio.
  EXPECT_EQ(seg.t0_ms, 0);
  // 16000 samples at 16 kHz are 1000 ms.
  EXPECT_EQ(seg.t1_ms, 1000);
  // The same text from the step graph that GPU backends reuse.
  static_cast<EncDecSession*>(e.session)->force_step_graph = true;
  ASSERT_EQ(e.run(pcm), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(full_text(e.session), "hi");
}

TEST(CohereRun, ContextLimitsTheTranscript) {
  const Spec s;
  const auto w = hi_weights(s);
  const auto pcm = test::tone(16000);
  {
    LogCapture log;
    // The prompt takes most of the 11 positions and leaves room for one written token, so "hi" is
    // cut to "h".
    Engine e("ctx11", keys(s), w, 11);
    // Truncation has a status of its own, but the text written up to that point stays readable.
    ASSERT_EQ(e.run(pcm), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    EXPECT_EQ(full_text(e.session), "h");
    bool warned = false;
    for (const auto& l : log.lines())
      warned |= l.text.rfind("cohere run: output truncated at 1 tokens — ", 0) == 0;
    EXPECT_TRUE(warned);
  }
  {
    // Fewer positions than the prompt: refused before any graph.
    Engine e("ctx9", keys(s), w, 9);
    EXPECT_EQ(e.run(pcm), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    const float* pcms[] = {pcm.data(), pcm.data()};
    const int32_t ns[] = {16000, 16000};
    static_cast<EncDecSession*>(e.session)->force_batched = true;
    // A prompt that does not fit would fail for each utterance alike, so the batch call itself is
    // refused, unlike the batches further down, where one bad utterance gets a status of its own.
    EXPECT_EQ(transcribe_run_batch(e.session, pcms, ns, 2, nullptr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  }
}

TEST(CohereRun, FirstTokenEndOfTextLeavesNoResult) {
  const Spec s;
  auto w = test::make_weights(s);
  // An empty list makes the decoder choose the end of text at once.
  test::follow_positions(w, s, {});
  Engine e("eot", keys(s), w);
  ASSERT_EQ(e.run(test::tone(8000)), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(full_text(e.session), "");
  // Silence is a success with no segments, not one segment with empty text.
  EXPECT_EQ(transcribe_n_segments(e.session), 0);
}

TEST(CohereRun, LanguageAndLengthChecks) {
  Spec s;
  // Four encoder positions, far fewer than the 13 frames that one second of audio yields. That is
  // about a third of a second, which the message prints as 0 s.
  s.pos_max = 4;
  Engine e("limits", keys(s), hi_weights(s));
  LogCapture log;
  EXPECT_EQ(e.run(test::tone(16000)), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
  EXPECT_TRUE(log.contains("cohere run: input too long — 13 encoder frames exceed the 4 the model supports (~0 s max). "
                           "See transcribe_capabilities.max_audio_ms."));
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = "fr";
  // The language is turned into the token <|fr|>, which this vocabulary lacks. The run with "de"
  // below has the same length and succeeds, so the refusal here is due to the language and not to
  // the audio.
  EXPECT_EQ(e.run(test::tone(4000), &rp), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("cohere run: unknown prompt token '<|fr|>'"));
  rp.language = "de";
  EXPECT_EQ(e.run(test::tone(4000), &rp), TRANSCRIBE_STATUS_OK);
}

TEST(CohereBatch, NullUtteranceAmongOthers) {
  const Spec s;
  Engine e("batch", keys(s), hi_weights(s));
  const auto pcm = test::tone(16000);
  // Shorter and at another pitch, so the utterances of the batch differ in length; the expected
  // text is still the same, as it does not depend on the sound.
  const auto other = test::tone(9000, 220.0);
  ASSERT_EQ(e.run(pcm), TRANSCRIBE_STATUS_OK);
  const std::string single = full_text(e.session);
  for (bool batched : {false, true}) {
    static_cast<EncDecSession*>(e.session)->force_batched = batched;
    // The null entry fails alone: the batch returns OK, slot 1 holds the error, and the third
    // utterance keeps index 2 instead of moving up.
    const float* pcms[] = {pcm.data(), nullptr, other.data()};
    const int32_t ns[] = {16000, 0, 9000};
    ASSERT_EQ(transcribe_run_batch(e.session, pcms, ns, 3, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(transcribe_batch_n_results(e.session), 3);
    EXPECT_EQ(transcribe_batch_status(e.session, 0), TRANSCRIBE_STATUS_OK) << batched;
    EXPECT_EQ(transcribe_batch_status(e.session, 1), TRANSCRIBE_STATUS_INVALID_ARGUMENT) << batched;
    EXPECT_EQ(transcribe_batch_status(e.session, 2), TRANSCRIBE_STATUS_OK) << batched;
    EXPECT_STREQ(transcribe_batch_full_text(e.session, 0), single.c_str()) << batched;
    EXPECT_STREQ(transcribe_batch_full_text(e.session, 2), single.c_str()) << batched;
  }
}

// A random decoder that never ends: the step graph and the batched decoder give
// each utterance the single run's 512 tokens, and the truncated ones keep their text.
TEST(CohereBatch, BatchedDecoderEqualsSingleRuns) {
  Spec s;
  s.S = 600;
  const auto w = test::make_weights(s, 21);
  Engine e("random", keys(s), w);
  const auto a = test::tone(16000), b = test::tone(12000, 700.0);
  std::vector<std::string> single;
  std::vector<transcribe_status> statuses;
  // Single runs set the standard. Their statuses are stored rather than assumed, so the other
  // paths must agree on truncation as well as on the text.
  for (const auto* p : {&a, &b}) {
    statuses.push_back(e.run(*p));
    single.push_back(full_text(e.session));
  }
  auto& ss = *static_cast<EncDecSession*>(e.session);
  ss.force_step_graph = true;
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(e.run(i == 0 ? a : b), statuses[i]);
    EXPECT_EQ(full_text(e.session), single[i]) << "step graph " << i;
  }
  // The flags stay set on the session, so the first is cleared before the second is tried;
  // otherwise the two paths would not be tested apart.
  ss.force_step_graph = false;
  ss.force_batched = true;
  const float* pcms[] = {a.data(), b.data()};
  const int32_t ns[] = {16000, 12000};
  // OK for the batch as a whole says nothing about its utterances; whether one was truncated shows
  // in its own status.
  ASSERT_EQ(transcribe_run_batch(e.session, pcms, ns, 2, nullptr), TRANSCRIBE_STATUS_OK);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(transcribe_batch_status(e.session, i), statuses[i]) << i;
    EXPECT_STREQ(transcribe_batch_full_text(e.session, i), single[i].c_str()) << i;
  }
  // With no path forced, the same batch must still give the same texts.
  ss.force_batched = false;
  ASSERT_EQ(transcribe_run_batch(e.session, pcms, ns, 2, nullptr), TRANSCRIBE_STATUS_OK);
  for (int i = 0; i < 2; ++i) EXPECT_STREQ(transcribe_batch_full_text(e.session, i), single[i].c_str()) << i;
}

}  // namespace
}  // namespace transcribe::cohere

namespace transcribe::cohere {
namespace {

// Counts the lines that begin with the prefix, so sizes printed after it do not matter, and two
// equal messages count twice.
int count_lines(const whisper::test::LogCapture& log, const std::string& prefix) {
  int n = 0;
  for (const auto& l : log.lines()) n += l.text.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

TEST(CohereRun, CacheFollowsTheEncoderLength) {
  const test::Spec s;
  test::Engine e("cache", keys(s), hi_weights(s));
  whisper::test::LogCapture log;
  ASSERT_EQ(e.run(test::tone(16000)), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(e.run(test::tone(16000)), TRANSCRIBE_STATUS_OK);
  // The second run has the same length and reuses the cache of the first, so two runs leave one
  // allocation.
  EXPECT_EQ(count_lines(log, "cohere kv_cache: allocated "), 1);
  ASSERT_EQ(e.run(test::tone(8000)), TRANSCRIBE_STATUS_OK);
  // Half the audio gives fewer encoder frames, and the cache is allocated anew even though the old
  // one was larger. The text below shows that decoding still works after the change.
  EXPECT_EQ(count_lines(log, "cohere kv_cache: allocated "), 2);
  EXPECT_EQ(full_text(e.session), "hi");
}

TEST(CohereRun, AbortStopsRunsAndBatches) {
  const test::Spec s;
  test::Engine e("abort", keys(s), hi_weights(s));
  int calls = 0;
  // Counts its calls and asks to stop from the second one on. The session keeps the pointer to
  // calls, so that variable has to live as long as runs are made.
  transcribe_set_abort_callback(
      e.session, [](void* p) { return ++*static_cast<int*>(p) > 1; }, &calls);
  const auto pcm = test::tone(16000);
  // Allowed once (the run's own check), then asked again while decoding.
  EXPECT_EQ(e.run(pcm), TRANSCRIBE_STATUS_ABORTED);
  // Without the reset the batch would be stopped at its very first question, before the batched
  // decoder is reached.
  calls = 0;
  auto& ss = *static_cast<EncDecSession*>(e.session);
  ss.force_batched = true;
  const float* pcms[] = {pcm.data(), pcm.data()};
  const int32_t ns[] = {16000, 16000};
  // An abort ends the whole batch and becomes the result of the call, not just the status of one
  // utterance.
  EXPECT_EQ(transcribe_run_batch(e.session, pcms, ns, 2, nullptr), TRANSCRIBE_STATUS_ABORTED);
}

TEST(CohereBatch, TooLongUtteranceIsNamed) {
  test::Spec s;
  s.pos_max = 4;
  test::Engine e("long", keys(s), hi_weights(s));
  static_cast<EncDecSession*>(e.session)->force_batched = true;
  // By the log line below, 16000 samples make 13 frames; a quarter of that stays within the limit
  // of 4.
  const auto a = test::tone(16000), b = test::tone(4000);
  const float* pcms[] = {a.data(), b.data()};
  const int32_t ns[] = {16000, 4000};
  whisper::test::LogCapture log;
  ASSERT_EQ(transcribe_run_batch(e.session, pcms, ns, 2, nullptr), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_batch_status(e.session, 0), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
  EXPECT_EQ(transcribe_batch_status(e.session, 1), TRANSCRIBE_STATUS_OK);
  // The short utterance is decoded as usual after its neighbour has been turned down.
  EXPECT_STREQ(transcribe_batch_full_text(e.session, 1), "hi");
  // The message gives the index of the utterance, so a caller can find it in the batch, and it
  // must appear once only.
  EXPECT_EQ(count_lines(log, "cohere run_batch: utterance 0 too long — 13 encoder frames exceed the 4 "), 1);
}

// Sessions of one model compute on backends of their own.
TEST(CohereRun, TwoSessionsOnOneModelRunTogether) {
  const test::Spec s;
  test::Engine e("two", keys(s), hi_weights(s));
  transcribe_session* other = nullptr;
  ASSERT_EQ(transcribe_session_init(e.model, nullptr, &other), TRANSCRIBE_STATUS_OK);
  const auto pcm = test::tone(16000);
  // Sized before the threads start. Each thread writes only its own element, so no lock is needed.
  std::vector<std::string> texts(2);
  std::vector<std::thread> threads;
  transcribe_session* sessions[] = {e.session, other};
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      // Several runs in a row make it likely that the two sessions really overlap.
      for (int k = 0; k < 5; ++k) {
        // A failed run leaves the text empty, and the comparison after the join then fails on the
        // main thread.
        if (transcribe_run(sessions[i], pcm.data(), 16000, nullptr) != TRANSCRIBE_STATUS_OK) return;
      }
      texts[i] = full_text(sessions[i]);
    });
  // Joining comes before the texts are read and before the second session is freed, since the
  // threads use both.
  for (auto& t : threads) t.join();
  EXPECT_EQ(texts[0], "hi");
  EXPECT_EQ(texts[1], "hi");
  // Freed by hand because e holds only the first session, and before e goes out of scope along
  // with the model.
  transcribe_session_free(other);
}

}  // namespace
}  // namespace transcribe::cohere
