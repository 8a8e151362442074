// Voxtral through the C interface on tiny models: load checks, a decoder
// made to answer each prompt with a fixed word, batches against single runs.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "support/voxtral_tiny.hpp"
#include "voxtral/model.hpp"
#include "voxtral/run.hpp"
#include "support/log_capture.hpp"

namespace transcribe::voxtral::test {
namespace {

using cohere::test::Engine;
using cohere::test::put;
using cohere::test::tone;
using whisper::test::Lcg;
using whisper::test::LogCapture;
using whisper::test::logged;
using whisper::test::Weight;
using whisper::test::WeightMap;

TEST(VoxtralModel, KeyAndTensorChecks) {
  using Case = cohere::test::RefusedFile;
  using cohere::test::KeyEdit;
  // Each case spoils one thing in an otherwise loadable file and names the line it must log. The
  // messages fix the tiny sizes: an encoder width of 8 with 2 heads gives 4 per head, and a
  // downsample of 2 gives a projector input of 16, so a downsample of 3 asks for 24. An audio id
  // of 32 is the first one outside a vocabulary of 32, and 0x80000000 is one more than a signed
  // 32-bit integer holds.
  const std::vector<Case> cases = {
      {"no transcribe",
       [](gguf_context* g) {
         // Only the spelling of this piece changes and the array keeps its length, so the load
         // gets as far as looking the control token up by its text and fails there.
         auto v = vocab();
         v[kTranscribe] = "[TRANSCRIPT]";
         whisper::test::set_str_array(g, "tokenizer.ggml.tokens", v);
       },
       {}, {}, "voxtral: control token \"[TRANSCRIBE]\" not in tokenizer"},
      {"head dim", [](gguf_context* g) { gguf_set_val_u32(g, "stt.voxtral.encoder.head_dim", 3); }, {}, {},
       "voxtral: encoder head_dim (3) != d_model/n_heads (4)"},
      {"projector", [](gguf_context* g) { gguf_set_val_u32(g, "stt.voxtral.projector.input_dim", 24); }, {}, {},
       "voxtral: projector input_dim (24) != enc_d_model*downsample (16)"},
      {"positions", [](gguf_context* g) { gguf_set_val_u32(g, "stt.voxtral.projector.downsample_factor", 3); }, {}, {},
       "voxtral: projector input_dim (16) != enc_d_model*downsample (24)"},
      {"projector act", [](gguf_context* g) { gguf_set_val_str(g, "stt.voxtral.projector.hidden_act", "relu"); }, {},
       {}, "voxtral: unsupported projector hidden_act \"relu\" (only gelu)"},
      {"audio id", [](gguf_context* g) { gguf_set_val_u32(g, "stt.voxtral.audio_token_id", 32); }, {}, {},
       "voxtral: audio_token_id (32) outside the decoder vocabulary (32)"},
      {"frames type", [](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.nb_max_frames", "x"); }, {}, {},
       "voxtral: \"stt.frontend.nb_max_frames\" has wrong type"},
      {"huge", [](gguf_context* g) { gguf_set_val_u32(g, "stt.voxtral.decoder.n_layers", 0x80000000u); }, {}, {},
       "voxtral: \"stt.voxtral.decoder.n_layers\" = 2147483648 is out of range"},
      {"window", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.win_length", 401); }, {}, {},
       "voxtral: frontend sizes invalid"},
      {"missing head", {}, [](WeightMap& w) { w.erase("dec.output.weight"); }, {},
       "voxtral: missing tensor \"dec.output.weight\""},
      {"gate_up", {}, {}, {{"dec.blocks.0.ffn.up.weight", GGML_TYPE_F16}},
       "voxtral: ffn gate/up dtype mismatch at layer 0 (0 vs 1)"},
  };
  // The lambda builds the full set of keys with the case's edit applied, so cases do not build on
  // one another's changes.
  cohere::test::expect_refused("voxtral_bad_", cases, make_weights(), [](KeyEdit edit) { return keys(edit); });
}

// With 464 of the 4096 tokens set aside, 3632 remain for audio. At 40 ms each they come to 145280
// ms, a little over 145 seconds.
TEST(VoxtralModel, Capabilities) {
  Engine e("voxtral_caps", keys(), make_weights());
  ASSERT_NE(e.model, nullptr);
  EXPECT_STREQ(transcribe_model_variant_string(e.model), "voxtral-mini-3b-2507");
  transcribe_capabilities caps;
  transcribe_capabilities_init(&caps);
  ASSERT_EQ(transcribe_model_get_capabilities(e.model, &caps), TRANSCRIBE_STATUS_OK);
  EXPECT_TRUE(caps.translate);
  // (4096 − 464) × 1000 ms / 25 tokens.
  EXPECT_EQ(caps.max_audio_ms, (4096 - 464) * 1000 / 25);
}

TEST(VoxtralPrompt, LayoutsAndLanguageNames) {
  // A missing or empty code falls back to English. The lookup is case-sensitive, and a code it
  // does not list comes back unchanged, as "PT" and "ja" do.
  EXPECT_STREQ(language_name(nullptr), "English");
  EXPECT_STREQ(language_name(""), "English");
  EXPECT_STREQ(language_name("pt"), "Portuguese");
  EXPECT_STREQ(language_name("PT"), "PT");
  EXPECT_STREQ(language_name("ja"), "ja");
  Engine e("voxtral_prompt", keys(), make_weights());
  ASSERT_NE(e.model, nullptr);
  // The cast holds because the engine was loaded from a voxtral file; the null check has to come
  // first.
  const auto& m = *static_cast<const VoxtralModel*>(e.model);
  std::vector<int32_t> out;
  int32_t prefix = 0, suffix = 0;
  ASSERT_EQ(build_transcribe_prompt(m, nullptr, 2, out, prefix, suffix), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(out, (std::vector<int32_t>{kBos, kInst, kBeginAudio, kAudio, kAudio, kInstEnd, kTranscribe}));
  // The prefix counts the tokens before the audio and the suffix those after it, so the whole
  // prompt is prefix + audio + suffix: 3 + 2 + 2 = 7 here.
  EXPECT_EQ(prefix, 3);
  EXPECT_EQ(suffix, 2);
  // The same vector is passed again, and the expected contents show that the builder replaces what
  // it held. The hint "lang:en" is spelled in seven pieces between the end of the instruction and
  // the transcribe token, which makes the suffix 1 + 7 + 1 = 9.
  ASSERT_EQ(build_transcribe_prompt(m, "en", 1, out, prefix, suffix), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(out, (std::vector<int32_t>{kBos, kInst, kBeginAudio, kAudio, kInstEnd, kL, kA, kN, kG, kColon, kE, kN,
                                       kTranscribe}));
  EXPECT_EQ(suffix, 9);
  // For translation the instruction stands after the audio but inside the instruction block, and
  // no transcribe token follows. Five pieces and the closing token make the suffix 6.
  ASSERT_EQ(build_translate_prompt(m, "Gate.", 1, out, prefix, suffix), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(out, (std::vector<int32_t>{kBos, kInst, kBeginAudio, kAudio, 23, kA, 18, kE, 25, kInstEnd}));
  EXPECT_EQ(suffix, 6);
}

TEST(VoxtralRun, TooLongForTheSessionContext) {
  LogCapture log;
  // The context is one token too small. One second of audio gives 25 tokens and the prompt adds 5;
  // with a reserve of 448 for generation the run needs 478, and the session has 477.
  Engine e("voxtral_long", keys(), make_weights(), 477);
  ASSERT_NE(e.session, nullptr);
  EXPECT_EQ(e.run(tone(16000)), TRANSCRIBE_STATUS_AUDIO_TOO_LONG);
  EXPECT_TRUE(logged(log, "voxtral run: input too long — 25 audio tokens + 5 prompt exceed the 477-token context (need "
                          "478 incl. generation reserve)."));
}

TEST(VoxtralRun, TranscribesAndTranslatesByInstruction) {
  // These weights make the decoder answer according to how the prompt ends, so the text shows
  // which prompt was built: "Hello" follows the transcribe token and "Bonjour" the end of an
  // instruction.
  Engine e("voxtral_answers", keys(), answering(kAnswers));
  ASSERT_NE(e.session, nullptr);
  ASSERT_EQ(e.run(tone(20000)), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(e.session), "Hello");
  ASSERT_EQ(transcribe_n_segments(e.session), 1);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_get_segment(e.session, 0, &seg), TRANSCRIBE_STATUS_OK);
  // 20000 samples at 16 kHz last 1250 ms. The segment ends with the audio itself, not with the two
  // one-second windows that the encoder needs for it.
  EXPECT_EQ(seg.t1_ms, 1250);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.task = 1;
  // The answer stays "Bonjour" whatever the target language is; the test checks that the
  // translation prompt was used, not that its wording was understood.
  rp.target_language = "de";
  ASSERT_EQ(e.run(tone(8000), &rp), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(e.session), "Bonjour");
  // A language hint stands between "[/INST]" and "[TRANSCRIBE]": the answer still follows "[TRANSCRIBE]".
  transcribe_run_params_init(&rp);
  // The parameters were initialised again just before, which drops the translation task and its
  // target. Otherwise this run would translate.
  rp.language = "en";
  ASSERT_EQ(e.run(tone(8000), &rp), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(e.session), "Hello");
}

TEST(VoxtralBatch, EmptyUtteranceAmongOthersMatchesSingleRuns) {
  Engine e("voxtral_batch", keys(), make_weights(6));
  ASSERT_NE(e.session, nullptr);
  // An ASSERT inside a helper returns only from the helper, so this wrapper is needed to stop the
  // test as well.
  ASSERT_NO_FATAL_FAILURE(cohere::test::expect_empty_utterance_refused_alone(e));

  const std::vector<float> a = tone(16000, 300.0), b = tone(24000, 700.0);
  // The batch borrows these pointers, so the vectors must outlive the call. The empty utterance is
  // a null pointer with length 0; it keeps its place, and the results of its neighbours stay at
  // indices 0 and 2.
  const float* pcm[3] = {a.data(), nullptr, b.data()};
  const int32_t n[3] = {static_cast<int32_t>(a.size()), 0, static_cast<int32_t>(b.size())};
  Engine s("voxtral_batch_ok", keys(), answering(kAnswers));
  ASSERT_EQ(transcribe_run_batch(s.session, pcm, n, 3, nullptr), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_batch_status(s.session, 0), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_batch_status(s.session, 2), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_batch_full_text(s.session, 0), "Hello");
  EXPECT_STREQ(transcribe_batch_full_text(s.session, 2), "Hello");
}

}  // namespace
}  // namespace transcribe::voxtral::test

namespace transcribe::voxtral::test {
namespace {

// A prompt longer than the prefill chunk is prefilled in pieces with the same answer.
TEST(VoxtralRun, ChunkedPrefillEqualsWhole) {
  Engine e("voxtral_chunked", keys(), make_weights(6));
  ASSERT_NE(e.session, nullptr);
  const std::vector<float> pcm = tone(16000, 440.0);
  const transcribe_status whole_st = e.run(pcm);
  // Weights that are not built to answer may never produce an end token, so a truncated output is
  // as good as a finished one here. What counts is that the chunked runs give the same status and
  // text.
  ASSERT_TRUE(whole_st == TRANSCRIBE_STATUS_OK || whole_st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
  // Copied into a string because the session is run again below, while the pointer refers to the
  // result of this run.
  const std::string whole = transcribe_raw_text(e.session);
  // One second of audio makes a prompt of 25 + 5 = 30 tokens. Neither size divides it: pieces of 7
  // leave a last piece of 2, and pieces of 16 leave one of 14, so a short final piece is covered
  // both times.
  for (const char* chunk : {"7", "16"}) {
    SCOPED_TRACE(chunk);
    // The variable is set only around the run and cleared before the checks, so the first run and
    // later tests use the default chunk size.
    setenv("TRANSCRIBE_PREFILL_CHUNK", chunk, 1);
    const transcribe_status st = e.run(pcm);
    unsetenv("TRANSCRIBE_PREFILL_CHUNK");
    EXPECT_EQ(st, whole_st);
    EXPECT_EQ(transcribe_raw_text(e.session), whole);
  }
}

}  // namespace
}  // namespace transcribe::voxtral::test

namespace transcribe::voxtral::test {
namespace {

// Chunks of several utterances share one encoder graph: a two-window utterance beside a short one.
TEST(VoxtralBatch, FailedGraphAllocationIsOutOfMemory) {
  Engine e("voxtral_batch_oom", keys(), make_weights(6));
  ASSERT_NE(e.session, nullptr);
  ASSERT_NO_FATAL_FAILURE(cohere::test::expect_batch_alloc_failure_is_out_of_memory(e));
}

TEST(VoxtralBatch, MultiWindowUtterancesMatchSingleRuns) {
  Engine e("voxtral_batch_windows", keys(), make_weights(6));
  ASSERT_NE(e.session, nullptr);
  // At 16 kHz the first clip lasts 1.5 seconds and needs two one-second windows; the second lasts
  // about 0.3 seconds and needs one. The batch must give three encoded windows back to the right
  // two utterances.
  const std::vector<float> a = tone(24000, 300.0), b = tone(5000, 900.0);
  std::vector<std::string> single;
  for (const auto* pcm : {&a, &b}) {
    const transcribe_status st = e.run(*pcm);
    ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED);
    // Each text is copied at once, since the next run on the same session replaces the result.
    single.emplace_back(transcribe_raw_text(e.session));
  }
  const float* pcm[2] = {a.data(), b.data()};
  const int32_t n[2] = {static_cast<int32_t>(a.size()), static_cast<int32_t>(b.size())};
  ASSERT_EQ(transcribe_run_batch(e.session, pcm, n, 2, nullptr), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_batch_raw_text(e.session, 0), single[0].c_str());
  EXPECT_STREQ(transcribe_batch_raw_text(e.session, 1), single[1].c_str());
}

TEST(VoxtralBatch, EncoderGraphRefusals) {
  Engine e("voxtral_batch_refusals", keys(), make_weights());
  ASSERT_NE(e.model, nullptr);
  const auto& m = *static_cast<const VoxtralModel*>(e.model);
  encdec::GraphCtx g;
  ASSERT_TRUE(encdec::reset_graph_ctx(g, 16u << 20));
  struct Case {
    int32_t F, K;
    bool flash;
    const char* line;
  };
  // The batched encoder needs flash attention and an even number of mel frames, so the first two
  // cases fail on their arguments. 98 frames pass that check but halve to 49 positions, one short
  // of the 50 the model expects.
  for (const Case& c : {Case{99, 2, true, "voxtral encoder(batched): invalid arg (n_mel_frames=99, n_chunks=2, use_flash=1)"},
                        Case{100, 2, false, "voxtral encoder(batched): invalid arg (n_mel_frames=100, n_chunks=2, use_flash=0)"},
                        Case{98, 1, true, "voxtral encoder(batched): T_enc=49 != max_source_positions=50"}}) {
    // A new capture for each case makes sure that the expected line comes from this call and not
    // from an earlier one.
    LogCapture log;
    EXPECT_EQ(build_batched_encoder_graph(g, m.weights, m.hparams, c.F, c.K, c.flash).graph, nullptr);
    EXPECT_TRUE(log.contains(c.line)) << c.line;
  }
  // Full windows of 100 frames build in the same context, so the refusals above come from the
  // arguments and leave the context usable.
  EXPECT_NE(build_batched_encoder_graph(g, m.weights, m.hparams, 100, 3, true).graph, nullptr);
  g.reset();
}

}  // namespace
}  // namespace transcribe::voxtral::test
