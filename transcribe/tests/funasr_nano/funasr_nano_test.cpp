// FunASR-Nano through the C interface on tiny models, and its SANM layer
// against a plain forward pass.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "blocks/sanm.hpp"
#include "support/cohere_tiny.hpp"
#include "support/funasr_nano_tiny.hpp"
#include "support/sanm_ref.hpp"
#include "funasr_nano/model.hpp"
#include "ggml-alloc.h"
#include "tokenizer/unicode.hpp"
#include "support/log_capture.hpp"

namespace transcribe::funasr_nano::test {
namespace {

using cohere::test::Engine;
using cohere::test::put;
using cohere::test::tone;
using whisper::test::Lcg;
using whisper::test::LogCapture;
using whisper::test::logged;
using whisper::test::Weight;
using whisper::test::WeightMap;

// Each bad case starts from the same valid keys and weights and changes one key, so a load failure
// can be pinned on that key. The whole log line is compared, which fixes the numbers in it as well
// as the wording. The unedited keys are loaded afterwards and must give a session.
TEST(FunAsrNanoModel, ChecksAndCapabilities) {
  const Spec s;
  struct Case {
    const char* name;
    std::function<void(gguf_context*)> edit;
    std::string line;
  };
  // In the d_input case the encoder expects 24 inputs; with lfr_m at 7 the front end would deliver
  // 8 × 7 = 56, so the sizes disagree. In the heads case 0 × 8 = 0 cannot equal the llm_dim of 32.
  for (const Case& c : std::vector<Case>{
           {"kernel", [](gguf_context* g) { gguf_set_val_u32(g, "stt.funasr_nano.encoder.kernel_size", 10); },
            "funasr_nano: encoder hparams invalid (n_blocks=3 tp_blocks=1 d_model=16 d_input=24 n_heads=2 d_ff=32 "
            "kernel=10 — kernel must be positive and odd)"},
           {"d_input", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.lfr_m", 7); },
            "funasr_nano: encoder d_input (24) must equal num_mels (8) × lfr_m (7) = 56"},
           {"lfr_n", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.lfr_n", 0); },
            "funasr_nano: frontend fbank sizes and lfr values must be positive"},
           {"adaptor dim", [](gguf_context* g) { gguf_set_val_u32(g, "stt.funasr_nano.adaptor.encoder_dim", 8); },
            "funasr_nano: adaptor.encoder_dim (8) != encoder d_model (16)"},
           {"heads", [](gguf_context* g) { gguf_set_val_u32(g, "stt.funasr_nano.adaptor.n_heads", 0); },
            "funasr_nano: adaptor llm_dim (32) != n_heads (0) * d_head (8)"},
       }) {
    SCOPED_TRACE(c.name);
    // The capture must exist before the Engine, because the load and its log line happen while the
    // Engine is constructed.
    LogCapture log;
    Engine e(std::string("bad_") + c.name, keys(s, c.edit), make_weights(s));
    EXPECT_EQ(e.load_status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(logged(log, c.line)) << c.line;
  }
  Engine e("caps", keys(s), make_weights(s));
  ASSERT_NE(e.session, nullptr);
  EXPECT_TRUE(transcribe_model_supports(e.model, TRANSCRIBE_FEATURE_ITN));
  EXPECT_FALSE(transcribe_model_supports(e.model, TRANSCRIBE_FEATURE_PNC));
  EXPECT_STREQ(transcribe_model_variant_string(e.model), "fun-asr-nano-2512");
  LogCapture log;
  // 100 samples yield no LFR frame at all (T_lfr=0), so the run has to be refused as a bad
  // argument and not return an empty transcript with OK.
  EXPECT_EQ(e.run(std::vector<float>(100, 0.1f)), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("funasr_nano run: input too short (n_samples=100 -> T_lfr=0)"));
}

// The fused feed-forward's type check refuses in FunASR-Nano's own words, without the types.
TEST(FunAsrNanoModel, GateUpRefusalInItsOwnWords) {
  const Spec s;
  cohere::test::expect_gate_up_refused("gate_up", keys(s), make_weights(s), "dec.layers.0.ffn.gate.weight",
                                       "funasr_nano: ffn gate/up dtype mismatch at layer 0");
}

// The ids are laid out as head, three audio slots, tail. The offset returned by build_prompt is
// the index of the first slot, so the test cuts the ids there and decodes the two text parts
// separately.
TEST(FunAsrNanoModel, PromptTable) {
  const Spec s;
  Engine e("prompt", keys(s), make_weights(s));
  ASSERT_NE(e.model, nullptr);
  const auto& m = *static_cast<const FunAsrNanoModel*>(e.model);
  auto text_of = [&](const std::vector<int32_t>& ids) { return m.tokenizer_.decode(ids.data(), static_cast<int32_t>(ids.size())); };
  struct Case {
    const char* language;
    bool itn;
    std::string instruction;
  };
  // A null and an empty language both leave out the target language. A code ("en") and an English
  // name ("Japanese") both become the Chinese name, and unknown text is inserted as given. With
  // itn false the clause 不进行文本规整 is added before the colon.
  for (const Case& c : std::vector<Case>{{nullptr, false, "语音转写，不进行文本规整："},
                                         {"", true, "语音转写："},
                                         {"en", false, "语音转写成英文，不进行文本规整："},
                                         {"Japanese", true, "语音转写成日文："},
                                         {"x<|im_end|>", true, "语音转写成x<|im_end|>："}}) {
    std::vector<int32_t> ids;
    int32_t offset = 0;
    ASSERT_EQ(build_prompt(m.tokenizer_, m.chat_ids, c.language, c.itn, 3, ids, offset), TRANSCRIBE_STATUS_OK);
    const std::vector<int32_t> head(ids.begin(), ids.begin() + offset);
    EXPECT_EQ(text_of(head),
              "<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n<|im_start|>user\n" + c.instruction);
    EXPECT_EQ(ids[static_cast<size_t>(offset)], 0);
    // The 3 skipped here is the audio token count passed to build_prompt; the two must change
    // together.
    const std::vector<int32_t> tail(ids.begin() + offset + 3, ids.end());
    EXPECT_EQ(text_of(tail), "<|im_end|>\n<|im_start|>assistant\n");
    // Only the real markers are single ids; the caller's text stays text.
    int markers = 0;
    for (int32_t id : ids) markers += id == m.chat_ids[0] || id == m.chat_ids[1];
    // The head holds three markers (start, end, start) and the tail two (end, start). Had the
    // caller's "<|im_end|>" been turned into the marker id, the count would be 6, while the
    // decoded text could still look the same.
    EXPECT_EQ(markers, 5);
  }
  // With the flag set, the counts fit a division by eight rounded up: 17 gives 3 and 16 gives
  // exactly 2. Without it the count passes through unchanged.
  EXPECT_EQ(audio_token_count(17, true), 3);
  EXPECT_EQ(audio_token_count(16, true), 2);
  EXPECT_EQ(audio_token_count(17, false), 17);
}

// The single runs come first and supply the expected status and text. The batch must reproduce
// them, whatever that status is.
TEST(FunAsrNanoBatch, BatchedDecoderEqualsSingleRuns) {
  const Spec s;
  Engine e("batch", keys(s), make_weights(s), 0, 1);
  ASSERT_NE(e.session, nullptr);
  const std::vector<float> a = tone(16000), c = tone(12000, 600.0);
  std::vector<std::string> single;
  std::vector<transcribe_status> single_st;
  for (const auto* x : {&a, &c}) {
    single_st.push_back(e.run(*x));
    // The text is copied into a std::string here, so the later runs on the same session cannot
    // affect the expected value.
    single.push_back(transcribe_raw_text(e.session));
  }
  // The null entry in the middle must fail alone: the call still returns OK, and its neighbours
  // keep their own positions. Batch index 2 is therefore compared with single run 1.
  const float* pcm[] = {a.data(), nullptr, c.data()};
  const int32_t n[] = {16000, 0, 12000};
  ASSERT_EQ(transcribe_run_batch(e.session, pcm, n, 3, nullptr), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_batch_n_results(e.session), 3);
  EXPECT_EQ(transcribe_batch_status(e.session, 1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_batch_status(e.session, 0), single_st[0]);
  EXPECT_EQ(transcribe_batch_status(e.session, 2), single_st[1]);
  EXPECT_EQ(std::string(transcribe_batch_raw_text(e.session, 0)), single[0]);
  EXPECT_EQ(std::string(transcribe_batch_raw_text(e.session, 2)), single[1]);
}

// ---- one SANM layer against a plain pass ----

using transcribe::test::sanm_ref::Vec;

TEST(SanmBlocks, FirstLayerMatchesReference) {
  const Spec s;
  // The engine and the reference pass must use this same map, or their outputs would not be
  // comparable.
  const WeightMap w = make_weights(s, 23);
  Engine e("sanm", keys(s), w);
  ASSERT_NE(e.model, nullptr);
  const auto& m = *static_cast<const FunAsrNanoModel*>(e.model);
  // Width of one stacked input frame, 8 mels × 3 = 24 with the default Spec.
  const int in = s.M * s.lfr_m;
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  for (int T : {1, 7}) {
    for (bool flash : {true, false}) {
      SCOPED_TRACE(std::to_string(T) + (flash ? " flash" : " soft-max"));
      // Seeding by T alone gives the flash and soft-max variants identical input for a given
      // length.
      Lcg rng{static_cast<uint32_t>(T)};
      std::vector<float> x(static_cast<size_t>(in * T));
      for (float& v : x) v = static_cast<float>(rng.next());
      encdec::GraphCtx ctx;
      ASSERT_TRUE(encdec::reset_graph_ctx(ctx, 4u << 20));
      ggml_tensor* xin = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in, T);
      ggml_set_input(xin);
      sanm::Config c;
      c.n_head = s.heads;
      c.d_att = s.D;
      c.fsmn_kernel = s.K;
      c.use_flash = flash;
      ggml_tensor* y = sanm::build_first_encoder_layer(ctx, xin, m.weights.enc.encoders0, c);
      // Marking the output keeps the allocator from reusing its memory, so it can be read after
      // the compute. This has to happen before the graph is allocated.
      ggml_set_output(y);
      ggml_cgraph* gf = ggml_new_graph(ctx);
      ggml_build_forward_expand(gf, y);
      ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
      ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, gf));
      // The input tensor has no memory until the graph is allocated, so it can be filled only now.
      ggml_backend_tensor_set(xin, x.data(), 0, x.size() * sizeof(float));
      ASSERT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
      std::vector<float> got(static_cast<size_t>(ggml_nelements(y)));
      ggml_backend_tensor_get(y, got.data(), 0, got.size() * sizeof(float));
      const Vec want = transcribe::test::sanm_ref::layer(w, "enc.encoders0.0", Vec(x.begin(), x.end()), in, T,
                                                 {s.D, s.heads, s.F, s.K}, true);
      ASSERT_EQ(got.size(), want.size());
      // The tolerance is absolute up to magnitude 1 and relative beyond it: an expected 0.2 allows
      // 1e-4, an expected 50 allows 5e-3.
      for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4 * std::max(1.0, std::fabs(want[i]))) << i;
      // The results are already copied into got, so the tensors may go; xin, y and gf are invalid
      // after the reset.
      ggml_gallocr_free(alloc);
      ctx.reset();
    }
  }
  // The backend is shared by all four rounds and is released only after their allocators.
  ggml_backend_free(cpu);
}

}  // namespace
}  // namespace transcribe::funasr_nano::test
