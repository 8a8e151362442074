// Canary: loading checks, capabilities, prompts for a table of run
// parameters, the decoder graph against a plain pass, runs and batches.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "canary/model.hpp"
#include "support/canary_tiny.hpp"
#include "support/cohere_decoder_ref.hpp"
#include "support/log_capture.hpp"
#include "transcribe.h"

namespace transcribe::canary {
namespace {

using cohere::test::Engine;
using test::Spec;
using whisper::test::LogCapture;

// The edit runs after the standard keys are written, so it can overwrite or remove any of them; an
// empty edit leaves them alone. The closure copies s but keeps format as a bare pointer, so pass a
// literal or a string that outlives the closure.
std::function<void(gguf_context*)> keys(const Spec& s, const char* format = "canary",
                                        std::function<void(gguf_context*)> edit = {}, bool proj = true) {
  return [s, format, edit, proj](gguf_context* g) {
    test::set_keys(g, s, format, proj);
    if (edit) edit(g);
  };
}

// Constructing a std::string from a null pointer is undefined, so null is read as empty text and a
// missing result shows up as a failed comparison.
std::string text(const char* t) { return t != nullptr ? t : ""; }

// Each case starts from the same loadable model and changes one aspect of its keys or weights, so
// the status and the log line can be traced to that change. The log lines are matched word for
// word: rewording a loader message means changing this table too.
TEST(CanaryModel, KeyAndTensorChecks) {
  const Spec s;
  const auto bad = TRANSCRIBE_STATUS_GGUF_LOAD_ERROR;
  // Builds an edit that stores a string. It also serves to put text where a number belongs, as
  // with "7" for pnc_id, which must be refused for its type even though it reads as a number.
  auto str = [](const char* k, const char* v) { return [k, v](gguf_context* g) { gguf_set_val_str(g, k, v); }; };
  // An empty edit or weights function means no change there, and a null line means the log is not
  // checked.
  struct Case {
    const char* what;
    std::function<void(gguf_context*)> edit;
    std::function<void(test::WeightMap&)> weights;
    bool proj;
    transcribe_status status;
    const char* line;
  };
  // The table has 20 tokens, so valid ids run from 0 to 19 and 20 is the first one refused. The
  // last two cases must load: a missing eos id or a listed language without its token id is
  // tolerated, whereas a missing startoftranscript id is an error.
  const Case cases[] = {
      {"canary3", str("stt.canary.tokenizer.prompt_format", "canary3"), {}, true, bad,
       "canary: unsupported prompt_format \"canary3\" (only \"canary\" and \"canary2\")"},
      {"n_fft 400", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.n_fft", 400); }, {}, true, bad,
       "canary: frontend n_fft (400) must be a power of 2"},
      {"window longer than the FFT", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.win_length", 1024); }, {},
       true, bad, "canary: frontend win_length (1024) > n_fft (512)"},
      {"gelu", str("stt.canary.decoder.activation", "gelu"), {}, true, bad,
       "canary: unsupported decoder activation \"gelu\" (only relu, silu, swish are implemented)"},
      {"window kind", str("stt.frontend.window", "hann_symmetric"), {}, true, bad,
       "canary: unsupported frontend window \"hann_symmetric\" (only \"hann\")"},
      {"vocabulary size", [](gguf_context* g) { gguf_set_val_u32(g, "stt.canary.decoder.vocab_size", 21); }, {}, true,
       bad, "canary: tokenizer vocab (20) != stt.canary.decoder.vocab_size (21)"},
      {"no start of transcript", [](gguf_context* g) { gguf_remove_key(g, "stt.canary.special.startoftranscript_id"); },
       {}, true, bad, "canary: required special-token KV missing: stt.canary.special.startoftranscript_id"},
      {"pnc as text", str("stt.canary.special.pnc_id", "7"), {}, true, bad,
       "canary: optional special-token KV stt.canary.special.pnc_id has wrong type"},
      {"language id as text", str("stt.canary.special.lang.de_id", "4"), {}, true, bad,
       "canary: stt.canary.special.lang.de_id wrong type"},
      {"pnc past the table", [](gguf_context* g) { gguf_set_val_i32(g, "stt.canary.special.pnc_id", 20); }, {}, true,
       bad, "canary: stt.canary.special.pnc_id=20 is outside the vocabulary [0, 20)"},
      {"language past the table", [](gguf_context* g) { gguf_set_val_i32(g, "stt.canary.special.lang.de_id", 64); }, {},
       true, bad, "canary: stt.canary.special.lang.de_id=64 is outside the vocabulary [0, 20)"},
      {"widths without projection", {}, [](test::WeightMap& w) { w.erase("enc.proj.weight"), w.erase("enc.proj.bias"); },
       false, bad, "canary: encoder d_model (8) != decoder d_model (16) without stt.canary.decoder.encoder_decoder_proj"},
      {"token table shape", {}, [](test::WeightMap& w) { w["dec.embed.token.weight"].ne = {16, 19}; }, true, bad,
       "canary: dec.embed.token.weight shape [16,19] expected [16,20]"},
      {"no head", {}, [](test::WeightMap& w) { w.erase("dec.head.weight"); }, true, bad, nullptr},
      {"end of text stands in for eos", [](gguf_context* g) { gguf_remove_key(g, "tokenizer.ggml.eos_token_id"); }, {},
       true, TRANSCRIBE_STATUS_OK, nullptr},
      {"language missing its id", [](gguf_context* g) { gguf_remove_key(g, "stt.canary.special.lang.de_id"); }, {}, true,
       TRANSCRIBE_STATUS_OK, nullptr},
  };
  for (const Case& c : cases) {
    auto w = test::make_weights(s);
    if (c.weights) c.weights(w);
    // The capture has to exist before the engine, because the model is loaded while the engine is
    // constructed and the expected lines are written then.
    LogCapture log;
    Engine e("keys", keys(s, "canary", c.edit, c.proj), w);
    EXPECT_EQ(e.load_status, c.status) << c.what;
    if (c.line != nullptr) {
      EXPECT_TRUE(log.contains(c.line)) << c.what << ": " << c.line;
    }
  }
}

TEST(CanaryModel, CapabilitiesAndVariant) {
  const Spec s;
  Engine e("caps", keys(s), test::make_weights(s));
  ASSERT_NE(e.model, nullptr);
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(e.model, &caps), TRANSCRIBE_STATUS_OK);
  EXPECT_TRUE(caps.translate);
  EXPECT_EQ(caps.sample_rate, 16000u);
  // The test encoder has 100 positions, so 8000 ms comes to 80 ms for each. LanguagesAndContext
  // goes past this limit with 136000 samples, which is 8500 ms at 16 kHz.
  EXPECT_EQ(caps.max_audio_ms, 8000);
  EXPECT_TRUE(transcribe_model_supports(e.model, TRANSCRIBE_FEATURE_PNC));
  EXPECT_FALSE(transcribe_model_supports(e.model, TRANSCRIBE_FEATURE_ITN));
  EXPECT_FALSE(transcribe_model_supports(e.model, TRANSCRIBE_FEATURE_DIARIZATION));
  EXPECT_STREQ(transcribe_model_variant_string(e.model), "canary");
  const auto& m = *static_cast<const CanaryModel*>(e.model);
  EXPECT_EQ(m.hparams.lang_codes, (std::vector<std::string>{"en", "de"}));
  // Canary keeps the query bias as a bias.
  EXPECT_NE(m.encoder_weights.blocks[0].linear_q_b, nullptr);
}

// Checks build_prompt token by token without running the decoder. The "canary" format gives five
// tokens with the task between the two languages. "canary2" gives nine and has no task token:
// there a translation shows only in the differing languages, kEn then kDe.
TEST(CanaryPrompt, TableOfRunParameters) {
  using namespace test;
  const Spec s;
  struct Case {
    const char* what;
    const char* format;
    std::function<void(gguf_context*)> edit;
    std::function<void(transcribe_run_params&)> params;  // null: no parameters
    transcribe_status status;
    std::vector<int32_t> prompt;
  };
  // Returns its argument unchanged; passing through it turns the lambda into a std::function
  // inside the table.
  auto p = [](std::function<void(transcribe_run_params&)> f) { return f; };
  const Case cases[] = {
      {"defaults", "canary", {}, {}, TRANSCRIBE_STATUS_OK, {kSot, kEn, kTranscribe, kEn, kPnc}},
      {"translate to de", "canary", {}, p([](transcribe_run_params& r) {
         r.task = TRANSCRIBE_TASK_TRANSLATE, r.target_language = "de";
       }), TRANSCRIBE_STATUS_OK, {kSot, kEn, kTranslate, kDe, kPnc}},
      {"translate without target", "canary", {}, p([](transcribe_run_params& r) {
         // With no target given, the source language fills the second slot as well, so this prompt
         // asks to translate de to de. That is accepted here because the model lists no pairs.
         // Once stt.translation.pairs holds just en>de, the same omission with the default source
         // makes en to en, and the "pair not listed" case expects a refusal.
         r.task = TRANSCRIBE_TASK_TRANSLATE, r.language = "de";
       }), TRANSCRIBE_STATUS_OK, {kSot, kDe, kTranslate, kDe, kPnc}},
      {"transcribe ignores the target", "canary", {}, p([](transcribe_run_params& r) {
         // When transcribing, both language slots hold the source: the target en leaves no trace
         // in the prompt.
         r.language = "de", r.target_language = "en";
       }), TRANSCRIBE_STATUS_OK, {kSot, kDe, kTranscribe, kDe, kPnc}},
      {"pnc off", "canary", {}, p([](transcribe_run_params& r) { r.pnc = TRANSCRIBE_CONTROL_OFF; }),
       TRANSCRIBE_STATUS_OK, {kSot, kEn, kTranscribe, kEn, kNoPnc}},
      {"pnc off without nopnc", "canary", [](gguf_context* g) { gguf_remove_key(g, "stt.canary.special.nopnc_id"); },
       p([](transcribe_run_params& r) { r.pnc = TRANSCRIBE_CONTROL_OFF; }), TRANSCRIBE_STATUS_INVALID_ARGUMENT, {}},
      {"letter case", "canary", {}, p([](transcribe_run_params& r) { r.language = "EN"; }),
       TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE, {}},
      {"pair not listed", "canary",
       [](gguf_context* g) { whisper::test::set_str_array(g, "stt.translation.pairs", {"en>de"}); },
       p([](transcribe_run_params& r) { r.task = TRANSCRIBE_TASK_TRANSLATE; }), TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE,
       {}},
      {"pair listed", "canary",
       [](gguf_context* g) { whisper::test::set_str_array(g, "stt.translation.pairs", {"en>de"}); },
       p([](transcribe_run_params& r) { r.task = TRANSCRIBE_TASK_TRANSLATE, r.target_language = "de"; }),
       TRANSCRIBE_STATUS_OK, {kSot, kEn, kTranslate, kDe, kPnc}},
      {"canary2", "canary2", {}, {}, TRANSCRIBE_STATUS_OK,
       {kCtx, kSot, kEmo, kEn, kEn, kPnc, kNoItn, kNoTs, kNoDiar}},
      {"canary2 translating", "canary2", {}, p([](transcribe_run_params& r) {
         // The second language slot turns to kDe and kPnc to kNoPnc; the other seven tokens stay
         // as in the default canary2 prompt.
         r.task = TRANSCRIBE_TASK_TRANSLATE, r.target_language = "de", r.pnc = TRANSCRIBE_CONTROL_OFF;
       }), TRANSCRIBE_STATUS_OK, {kCtx, kSot, kEmo, kEn, kDe, kNoPnc, kNoItn, kNoTs, kNoDiar}},
      {"canary2 single_sp", "canary2",
       [](gguf_context* g) { gguf_set_val_bool(g, "stt.canary.tokenizer.single_sp", true); }, {}, TRANSCRIBE_STATUS_OK,
       {kMark, kCtx, kSot, kEmo, kEn, kEn, kPnc, kNoItn, kNoTs, kNoDiar}},
      {"canary2 without start of context", "canary2",
       [](gguf_context* g) { gguf_remove_key(g, "stt.canary.special.startofcontext_id"); }, {},
       TRANSCRIBE_STATUS_INVALID_ARGUMENT, {}},
  };
  for (const Case& c : cases) {
    Engine e("prompt", keys(s, c.format, c.edit), test::make_weights(s));
    ASSERT_NE(e.model, nullptr) << c.what;
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    if (c.params) c.params(rp);
    std::vector<int32_t> got;
    // A case without a params function passes a null pointer, which must give the defaults, not an
    // error.
    EXPECT_EQ(build_prompt(*static_cast<const CanaryModel*>(e.model), c.params ? &rp : nullptr, false, got), c.status)
        << c.what;
    // Compared for refused cases too: their expected prompt is empty, so build_prompt must not
    // leave a partly built one behind when it fails.
    EXPECT_EQ(got, c.prompt) << c.what;
  }
}

// The prefill of a random decoder with Canary's own head against the plain pass.
TEST(CanaryGraphs, PrefillMatchesReference) {
  // No audio is run here. The test fills the cross-attention cache from random encoder states,
  // then computes the prompt through the decoder graph in one go and compares the logits at all
  // five positions with the plain pass.
  const Spec s;
  const auto w = test::make_weights(s);
  Engine e("prefill", keys(s), w);
  ASSERT_NE(e.model, nullptr);
  auto& m = *static_cast<CanaryModel*>(e.model);
  auto& ss = *static_cast<conformer_encdec::EncDecSession*>(e.session);
  // Since no run precedes this, the test itself has to prepare the scheduler and the cache that
  // both graphs below use.
  ASSERT_EQ(conformer_encdec::ensure_sched(ss, m), TRANSCRIBE_STATUS_OK);
  const int T = 3;
  ASSERT_TRUE(cross_decoder::kv_cache_init(ss.kv, ss.backends.primary, 8, T, s.H, s.Ld, GGML_TYPE_F32, "canary"));
  whisper::test::Lcg rng{4};
  // The states already have the decoder's width s.H, so neither the encoder nor its projection
  // takes part in the comparison.
  std::vector<float> enc(static_cast<size_t>(T * s.H));
  for (float& v : enc) v = static_cast<float>(rng.next());
  const std::vector<int32_t> ids{test::kSot, test::kEn, test::kTranscribe, test::kEn, test::kPnc};
  const cohere::test::RefDecoder ref(w, {"dec.layer.", "norm1", "norm2", "norm3", "o", "ffn.up", "ffn.down", "dec.norm",
                                         "dec.head.weight", "dec.head.bias", true},
                                     s.H, s.heads);
  const auto want = ref.run(ids, enc, T, s.Ld);
  ASSERT_TRUE(encdec::reset_graph_ctx(ss.graph, 4u << 20));
  const auto cross = cross_decoder::build_cross_kv_graph(ss.graph, m.decoder, ss.kv, T);
  // The order matters: reset drops the scheduler's previous allocation, allocation gives the
  // graph's tensors their memory, and only then can inputs be written. The decoder graph below
  // goes through the same steps.
  ggml_backend_sched_reset(ss.sched);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(ss.sched, cross.graph));
  ggml_backend_tensor_set(cross.encoder_out, enc.data(), 0, enc.size() * sizeof(float));
  ASSERT_EQ(ggml_backend_sched_graph_compute(ss.sched, cross.graph), GGML_STATUS_SUCCESS);
  // The graph context is started over for the decoder graph, so nothing in cross may be used after
  // this line. What the first graph computed is carried over in ss.kv, which is why that graph has
  // to be computed first.
  ASSERT_TRUE(encdec::reset_graph_ctx(ss.graph, 4u << 20));
  const auto g = cross_decoder::build_decoder_graph_kv(ss.graph, m.decoder, ss.kv, 5, 0, T, false, false);
  ASSERT_NE(g.graph, nullptr);
  EXPECT_STREQ(ggml_get_name(g.self_attn_out[0]), "dec.layer.0.self_attn.out");
  EXPECT_STREQ(ggml_get_name(g.ffn_out[0]), "dec.layer.0.ffn.out");
  ggml_backend_sched_reset(ss.sched);
  ASSERT_TRUE(ggml_backend_sched_alloc_graph(ss.sched, g.graph));
  const std::vector<int32_t> pos{0, 1, 2, 3, 4};
  // 20 bytes are five 4-byte ids; the positions on the next line have the same size.
  ggml_backend_tensor_set(g.token_ids, ids.data(), 0, 20);
  ggml_backend_tensor_set(g.pos_ids, pos.data(), 0, 20);
  // Row i is the position that attends and column j the one attended to. Row 2 reads 0, 0, 0,
  // -1e9, -1e9: it sees itself and what came before, and the large negative score leaves later
  // positions no weight after the softmax.
  std::vector<float> mask(25);
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 5; ++j) mask[i * 5 + j] = j <= i ? 0.0f : -1e9f;
  ggml_backend_tensor_set(g.causal_mask, mask.data(), 0, mask.size() * sizeof(float));
  ASSERT_EQ(ggml_backend_sched_graph_compute(ss.sched, g.graph), GGML_STATUS_SUCCESS);
  const int V = static_cast<int>(g.logits->ne[0]);
  std::vector<float> got(static_cast<size_t>(V * 5));
  ggml_backend_tensor_get(g.logits, got.data(), 0, got.size() * sizeof(float));
  // The tolerance is absolute up to magnitude 1 and relative above it: a reference of 0.3 allows
  // 1e-4, one of 20 allows 0.002.
  for (int i = 0; i < 5; ++i)
    for (int v = 0; v < V; ++v)
      EXPECT_NEAR(got[i * V + v], want[i][v], 1e-4 * std::max(1.0, std::fabs(want[i][v]))) << i << " " << v;
}

using test::spelling;

// The spelling weights make the decoder emit " h", a control token and "i". The raw text keeps all
// of it. The full text drops the control token and the leading space, and with keep_special_tokens
// it loses just the space.
TEST(CanaryRun, ControlTokensLeaveTheTextUnlessKept) {
  const Spec s;
  Engine e("spell", keys(s), spelling(s));
  ASSERT_NE(e.session, nullptr);
  const auto pcm = cohere::test::tone(16000);
  ASSERT_EQ(e.run(pcm), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(text(transcribe_full_text(e.session)), "hi");
  EXPECT_EQ(text(transcribe_raw_text(e.session)), " h<|spk|>i");
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.keep_special_tokens = true;
  ASSERT_EQ(e.run(pcm, &rp), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(text(transcribe_full_text(e.session)), "h<|spk|>i");
  // The reused step graph of GPU backends writes the same.
  static_cast<conformer_encdec::EncDecSession*>(e.session)->force_step_graph = true;
  // Runs without parameters, so the control token must be gone again: keep_special_tokens from the
  // run before does not stick to the session.
  ASSERT_EQ(e.run(pcm), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(text(transcribe_full_text(e.session)), "hi");
}

TEST(CanaryRun, LanguagesAndContext) {
  const Spec s;
  const auto w = spelling(s);
  const auto pcm = cohere::test::tone(16000);
  {
    Engine e("lang", keys(s), w);
    LogCapture log;
    transcribe_run_params rp;
    transcribe_run_params_init(&rp);
    rp.language = "xx";
    EXPECT_EQ(e.run(pcm, &rp), TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
    EXPECT_TRUE(log.contains("canary run: source language 'xx' has no token id (model supports 2 langs)"));
    // 8.5 s is past the encoder's 100 positions: the length is refused before the language.
    EXPECT_EQ(e.run(cohere::test::tone(136000), &rp), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
    rp.language = "de";
    rp.task = TRANSCRIBE_TASK_TRANSLATE;
    rp.target_language = "en";
    // The same session has just refused two runs; a valid request must still succeed on it.
    EXPECT_EQ(e.run(pcm, &rp), TRANSCRIBE_STATUS_OK);
  }
  {
    // One position past the prompt: the first token only, then truncation.
    Engine e("ctx6", keys(s), w, 6);
    LogCapture log;
    EXPECT_EQ(e.run(pcm), TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    // Truncation is reported through the status, yet the text decoded so far stays readable.
    EXPECT_EQ(text(transcribe_full_text(e.session)), "h");
    EXPECT_TRUE(log.contains("canary run: output truncated at 1 tokens — decode reached the generation budget / decoder "
                             "context (6) before end-of-stream; the transcript may be incomplete."));
  }
  {
    // The five prompt tokens do not fit in four positions. With nothing decoded there is no output
    // to truncate, so the run is refused as an invalid argument.
    Engine e("ctx4", keys(s), w, 4);
    EXPECT_EQ(e.run(pcm), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  }
}

// The one segment spans the audio, in a single run and in both ways of a batch.
TEST(CanaryRun, TheSegmentSpansTheAudio) {
  const Spec s;
  // The canary2 prompt takes positions 0 to 8, so the output at position 8 picks the first new
  // token, kH, and position 9 picks kI. A prompt of another length would need other positions
  // here.
  Engine e("span", keys(s, "canary2"), [&] {
    auto w = test::make_weights(s);
    test::follow_positions(w, s, {{8, test::kH}, {9, test::kI}});
    return w;
  }());
  ASSERT_NE(e.session, nullptr);
  const auto one = cohere::test::tone(16000), longer = cohere::test::tone(24000);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(e.run(longer), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_n_segments(e.session), 1);
  ASSERT_EQ(transcribe_get_segment(e.session, 0, &seg), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(seg.t0_ms, 0);
  EXPECT_EQ(seg.t1_ms, 1500);
  // Utterances of different lengths share the batch, so a segment end taken from the longest one,
  // or from a padded length, would show: the first must end at 16000 / 16 = 1000 ms, not at 1500.
  for (bool batched : {false, true}) {
    static_cast<conformer_encdec::EncDecSession*>(e.session)->force_batched = batched;
    const float* pcms[] = {one.data(), longer.data()};
    const int32_t ns[] = {16000, 24000};
    ASSERT_EQ(transcribe_run_batch(e.session, pcms, ns, 2, nullptr), TRANSCRIBE_STATUS_OK);
    for (int32_t i = 0; i < 2; ++i) {
      ASSERT_EQ(transcribe_batch_n_segments(e.session, i), 1) << batched;
      ASSERT_EQ(transcribe_batch_get_segment(e.session, i, 0, &seg), TRANSCRIBE_STATUS_OK);
      EXPECT_EQ(seg.t0_ms, 0);
      EXPECT_EQ(seg.t1_ms, i == 0 ? 1000 : 1500) << batched << " " << i;
    }
  }
}

// An utterance without samples fails alone: the call returns OK, slot 1 carries the error, and the
// results on both sides keep their index and their text. The single run first shows what that text
// should be.
TEST(CanaryBatch, NullUtteranceAmongOthers) {
  const Spec s;
  Engine e("batch", keys(s, "canary2"), [&] {
    auto w = test::make_weights(s);
    test::follow_positions(w, s, {{8, test::kH}, {9, test::kI}});
    return w;
  }());
  const auto pcm = cohere::test::tone(16000);
  ASSERT_EQ(e.run(pcm), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(text(transcribe_full_text(e.session)), "hi");
  for (bool batched : {false, true}) {
    static_cast<conformer_encdec::EncDecSession*>(e.session)->force_batched = batched;
    const float* pcms[] = {pcm.data(), nullptr, pcm.data()};
    const int32_t ns[] = {16000, 0, 16000};
    ASSERT_EQ(transcribe_run_batch(e.session, pcms, ns, 3, nullptr), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(transcribe_batch_n_results(e.session), 3);
    EXPECT_EQ(transcribe_batch_status(e.session, 0), TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(transcribe_batch_status(e.session, 1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
    EXPECT_EQ(transcribe_batch_status(e.session, 2), TRANSCRIBE_STATUS_OK);
    EXPECT_STREQ(transcribe_batch_full_text(e.session, 0), "hi") << batched;
    EXPECT_STREQ(transcribe_batch_full_text(e.session, 2), "hi") << batched;
  }
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.language = "xx";
  const float* pcms[] = {pcm.data(), pcm.data()};
  const int32_t ns[] = {16000, 16000};
  // The language applies to the whole batch, so here the call itself fails, unlike the null
  // utterance above. The loop's last pass left force_batched on, so this refusal is checked with
  // batching forced.
  EXPECT_EQ(transcribe_run_batch(e.session, pcms, ns, 2, &rp), TRANSCRIBE_STATUS_UNSUPPORTED_LANGUAGE);
}

}  // namespace
}  // namespace transcribe::canary
