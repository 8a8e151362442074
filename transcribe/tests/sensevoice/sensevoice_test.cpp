// SenseVoice through the C interface on tiny models, its encoder graph
// against a plain forward pass, and its CTC decoding.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "blocks/ctc.hpp"
#include "blocks/graph.hpp"
#include "ggml-alloc.h"
#include "sensevoice/model.hpp"
#include "support/log_capture.hpp"
#include "support/sanm_ref.hpp"
#include "support/sensevoice_tiny.hpp"

namespace transcribe::sensevoice::test {
namespace {

using cohere::test::Engine;
using cohere::test::tone;
using whisper::test::LogCapture;
using whisper::test::logged;
namespace ref = transcribe::test::sanm_ref;

// Builds tiny models from a Spec and checks them at three levels: the C interface, the CTC decoder
// fed with made-up scores, and the encoder graph against a slow reference. keys() supplies the
// metadata and make_weights() or constant_weights() the tensors; an Engine takes both, loads them
// in its constructor and exposes load_status, model and session. Tests that need internals cast
// e.model and e.session to the SenseVoice types, which is valid only after a successful load. Run
// parameters are initialised before a test changes a field.
transcribe_run_params run_params() {
  transcribe_run_params p;
  transcribe_run_params_init(&p);
  return p;
}

// Each case starts from the same valid Spec and breaks one thing, so the refusal can only come
// from that. The tensors stay those of the unedited Spec.
TEST(SenseVoiceModel, RefusesBadFiles) {
  const Spec s;
  // An edit changes the metadata, while types changes how a named tensor is stored. line is the
  // log text expected, sometimes just a telling piece such as the key name.
  struct Case {
    const char* name;
    std::function<void(gguf_context*)> edit;
    std::string line;
    std::map<std::string, ggml_type> types = {};
  };
  // Several values sit right on a limit: row 16 is the first past a 16-row table (0 to 15), and
  // 0x80000000 is one more than an int32_t can hold. The lfr_m case breaks a product: 8 mels × 2
  // gives 16, but d_input is 24, which needs lfr_m 3. The last case leaves the metadata alone and
  // stores the bias as F16.
  for (const Case& c : std::vector<Case>{
           {"one block", [](gguf_context* g) { gguf_set_val_u32(g, "stt.sensevoice.encoder.n_blocks", 1); },
            "sensevoice: encoder hparams invalid (n_blocks=1 tp_blocks=1 d_model=16 d_input=24 n_heads=2 d_ff=32 "
            "kernel=5 — kernel must be positive and odd)"},
           {"even kernel", [](gguf_context* g) { gguf_set_val_u32(g, "stt.sensevoice.encoder.kernel_size", 4); },
            "kernel=4 — kernel must be positive and odd)"},
           {"heads", [](gguf_context* g) { gguf_set_val_u32(g, "stt.sensevoice.encoder.n_heads", 3); },
            "sensevoice: encoder d_model (16) not divisible by n_heads (3)"},
           {"hop", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.hop_length", 0); },
            "sensevoice: frontend dimensions must be positive"},
           {"lfr_m", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.lfr_m", 2); },
            "sensevoice: encoder d_input (24) must equal num_mels (8) × lfr_m (2) = 16"},
           {"window", [](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.window", "hann"); },
            "sensevoice: unsupported frontend window \"hann\" (only \"hamming\" is implemented)"},
           {"attention", [](gguf_context* g) { gguf_set_val_str(g, "stt.sensevoice.encoder.attention_type", "mha"); },
            "sensevoice: unsupported attention type \"mha\" (only \"sanm\" is implemented)"},
           {"normalize", [](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.normalize", "none"); },
            "sensevoice: unsupported frontend normalize \"none\" (only \"per_feature\" is implemented)"},
           {"row", [](gguf_context* g) { gguf_set_val_u32(g, "stt.sensevoice.special.woitn", 16); },
            "sensevoice: stt.sensevoice.special.woitn (16) is not a row of the 16-row prefix table"},
           {"huge", [](gguf_context* g) { gguf_set_val_u32(g, "stt.sensevoice.encoder.d_ff", 0x80000000u); },
            "\"stt.sensevoice.encoder.d_ff\" = 2147483648 is out of range"},
           {"snip type", [](gguf_context* g) { gguf_set_val_u32(g, "stt.frontend.snip_edges", 1); }, "snip_edges"},
           {"missing key", [](gguf_context* g) { gguf_remove_key(g, "stt.sensevoice.special.lang_ko"); },
            "sensevoice: required KV \"stt.sensevoice.special.lang_ko\" missing or wrong type"},
           {"bias type", {}, "ctc.head.bias", {{"ctc.head.bias", GGML_TYPE_F16}}},
       }) {
    SCOPED_TRACE(c.name);
    // The capture has to exist before the Engine, because loading and its log lines happen in the
    // Engine's constructor.
    LogCapture log;
    Engine e(std::string("sv_bad_") + c.name, keys(s, c.edit), make_weights(s), 0, 0, c.types);
    EXPECT_EQ(e.load_status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(e.model, nullptr);
    EXPECT_TRUE(logged(log, c.line)) << c.line;
  }
  // The metadata still announces one tp block, so the loader looks for this tensor and must name
  // it when it is absent.
  WeightMap missing = make_weights(s);
  missing.erase("enc.tp_encoders.0.ffn.fc2.bias");
  LogCapture log;
  Engine e("sv_missing", keys(s), missing);
  EXPECT_EQ(e.load_status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(logged(log, "enc.tp_encoders.0.ffn.fc2.bias"));
}

TEST(SenseVoiceModel, LoadsWithDefaults) {
  Spec s;
  // Zero tp blocks is a legal model, unlike the broken counts above, and must give an empty
  // tp_encoders list.
  s.tp = 0;
  // The FSMN kernel may be stored as F16, whereas the same type on ctc.head.bias is refused.
  Engine e("sv_defaults", keys(s), make_weights(s), 0, 0, {{"enc.encoders.0.attn.fsmn.weight", GGML_TYPE_F16}});
  ASSERT_EQ(e.load_status, TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_model_variant_string(e.model), "sensevoice-small");
  EXPECT_TRUE(transcribe_model_supports(e.model, TRANSCRIBE_FEATURE_ITN));
  const auto& m = *static_cast<const SenseVoiceModel*>(e.model);
  EXPECT_TRUE(m.hparams.upscale_samples);
  EXPECT_EQ(m.capabilities.max_audio_ms, 30000);
  // No timestamp kind is offered, yet a run still yields one segment spanning the audio.
  EXPECT_EQ(m.capabilities.timestamps, 0u);
  EXPECT_TRUE(m.weights.enc.tp_encoders.empty());
}

TEST(SenseVoiceRun, KnownOutputOfConstantModel) {
  const Spec s;
  // These weights make kEn the best class in each frame, so collapsing repeats leaves exactly one
  // token however many frames there are.
  Engine e("sv_const", keys(s), constant_weights(s, kEn));
  ASSERT_NE(e.session, nullptr);
  ASSERT_EQ(e.run(tone(16000)), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_detected_language(e.session), "en");
  // The only token is a tag, which is dropped from the full text but kept in the raw text and in
  // the token count.
  EXPECT_STREQ(transcribe_full_text(e.session), "");
  EXPECT_STREQ(transcribe_raw_text(e.session), "<|en|>");
  EXPECT_EQ(transcribe_n_tokens(e.session), 1);
  ASSERT_EQ(transcribe_n_segments(e.session), 1);
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_get_segment(e.session, 0, &seg), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(seg.t0_ms, 0);
  // The end comes from the sample count: 16000 samples at 16 per millisecond are 1000 ms.
  EXPECT_EQ(seg.t1_ms, 1000);

  transcribe_run_params p = run_params();
  p.keep_special_tokens = 1;
  ASSERT_EQ(e.run(tone(16000), &p), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(e.session), "<|en|>");

  LogCapture log;
  // 300 samples last under 19 ms and do not fill one stacked feature frame, so the run is refused
  // instead of returning an empty result.
  EXPECT_EQ(e.run(tone(300)), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("sensevoice run: input too short for kaldi fbank (n_samples=300 → T_lfr=0)"));

  // An abort callback that answers yes stops the run before any work.
  transcribe_set_abort_callback(e.session, [](void*) { return true; }, nullptr);
  EXPECT_EQ(e.run(tone(16000)), TRANSCRIBE_STATUS_ABORTED);
  EXPECT_TRUE(transcribe_was_aborted(e.session));
  transcribe_set_abort_callback(e.session, nullptr, nullptr);
}

TEST(SenseVoiceRun, LongAudioWarnsPastThirtySeconds) {
  const Spec s;
  Engine e("sv_long", keys(s), constant_weights(s, kHe));
  ASSERT_NE(e.session, nullptr);
  // 480000 samples are exactly 30 s and 480016 are 1 ms more, which pins the limit as exclusive.
  // Going past it only warns; the run still succeeds.
  for (int n : {480000, 480016}) {
    // A fresh capture for each length keeps one run's warning from counting for the next.
    LogCapture log;
    ASSERT_EQ(e.run(std::vector<float>(static_cast<size_t>(n), 0.01f)), TRANSCRIBE_STATUS_OK);
    // 30.001 s is printed with one decimal as 30.0, so only the presence of the line tells the two
    // lengths apart.
    const bool warned = logged(log, "sensevoice run: audio is 30.0 s, beyond the ~30 s window");
    EXPECT_EQ(warned, n > 480000) << n;
  }
}

TEST(SenseVoiceDecode, GreedyCtcTable) {
  // best holds the winning class of each frame and ids what remains once repeats are merged and
  // blanks (0) dropped. In 0 5 5 0 5 7 7 the blank between the fives keeps them apart, giving 5 5
  // 7; without it they would merge.
  struct Case {
    std::vector<int32_t> best;
    std::vector<int32_t> ids;
  };
  for (const Case& c : std::vector<Case>{{{0, 5, 5, 0, 5, 7, 7}, {5, 5, 7}},
                                         {{0, 0, 0}, {}},
                                         {{3, 3, 3}, {3}},
                                         {{2, 0, 2, 2, 1}, {2, 2, 1}}}) {
    const int32_t V = 8, F = static_cast<int32_t>(c.best.size());
    std::vector<float> lp(static_cast<size_t>(F * V), -5.0f);
    // The rows are not normalised log probabilities; greedy decoding only needs the wanted class
    // to score highest.
    for (int32_t f = 0; f < F; ++f) lp[static_cast<size_t>(f * V + c.best[static_cast<size_t>(f)])] = -0.1f;
    EXPECT_EQ(ctc::greedy_ids(lp.data(), F, V, 0), c.ids);
  }
  // Ties go to the lowest class; a single class counts as blank.
  const float tie[] = {-1.0f, -0.5f, -0.5f};
  EXPECT_EQ(ctc::greedy_ids(tie, 1, 3, 0), std::vector<int32_t>{1});
  // The same three floats are read here as three frames of one class, so class 0, the blank, wins
  // each time.
  EXPECT_TRUE(ctc::greedy_ids(tie, 3, 1, 0).empty());
}

TEST(SenseVoiceDecode, LanguageTagsAndTranscript) {
  const Spec s;
  Engine e("sv_decode", keys(s), make_weights(s));
  ASSERT_NE(e.session, nullptr);
  auto& sess = *static_cast<SenseVoiceSession*>(e.session);
  const auto& m = *static_cast<const SenseVoiceModel*>(e.model);
  // A null, empty or "auto" language asks for detection, and detected is then filled only from a
  // leading language tag. With "en" requested it stays empty.
  struct Case {
    std::vector<int32_t> ids;
    const char* language;
    bool keep;
    std::string detected, text, raw;
  };
  // The cases separate three rules. Tags vanish from text unless keep is set, even ones like
  // <|de|> that are not reported as a language. A tag after the first token, as in " he<|zh|>",
  // detects nothing. The leading space is trimmed from text but stays in raw.
  for (const Case& c : std::vector<Case>{
           {{kEn, kHappy, kHe, kLlo}, nullptr, false, "en", "hello", "<|en|><|HAPPY|> hello"},
           {{kEn, kHe}, "auto", false, "en", "he", "<|en|> he"},
           {{kEn, kHe}, "en", false, "", "he", "<|en|> he"},
           {{kNospeech, kX}, nullptr, false, "", "x", "<|nospeech|> x"},
           {{kAngle, kX}, nullptr, false, "", "x", "<|de|> x"},
           {{kHe, kZh}, nullptr, false, "", "he", " he<|zh|>"},
           {{kZh, kSpeech}, nullptr, false, "zh", "", "<|zh|><|Speech|>"},
           {{kZh, kHe}, "", true, "zh", "<|zh|> he", "<|zh|> he"},
       }) {
    SCOPED_TRACE(c.raw);
    // Twice as many frames as ids: {kZh, kHe} becomes kZh, 0, kHe, 0. A token count taken from
    // frames would therefore show up as 4 instead of 2.
    const int32_t V = static_cast<int32_t>(vocab().size()), F = static_cast<int32_t>(c.ids.size()) * 2;
    std::vector<float> lp(static_cast<size_t>(F * V), -9.0f);
    for (int32_t f = 0; f < F; ++f)  // each id, then a blank
      lp[static_cast<size_t>(f * V + (f % 2 == 0 ? c.ids[static_cast<size_t>(f / 2)] : 0))] = -0.01f;
    transcribe_run_params p = run_params();
    p.keep_special_tokens = c.keep ? 1 : 0;
    // One session serves all the cases, so the results of the previous one must go before decoding
    // again.
    sess.reset_results();
    // The 24000 is the sample count and sets the segment end, 24000 / 16 = 1500 ms, independent of
    // the number of frames.
    decode_ctc(sess, m, &p, lp.data(), F, V, c.language, 24000);
    EXPECT_EQ(sess.language, c.detected);
    EXPECT_EQ(sess.full_text, c.text);
    EXPECT_EQ(sess.raw_text, c.raw);
    // Tokens keep the tags whether or not the text does, so indexes line up with the decoded ids.
    ASSERT_EQ(sess.tokens.size(), c.ids.size());
    EXPECT_EQ(sess.tokens[0].id, c.ids[0]);
    // No words are produced, and -1 marks a token that belongs to none.
    EXPECT_EQ(sess.tokens[0].word, -1);
    ASSERT_EQ(sess.segments.size(), 1u);
    EXPECT_EQ(sess.segments[0].t1_ms, 1500);
    EXPECT_EQ(sess.segments[0].n_tokens, static_cast<int32_t>(c.ids.size()));
  }
  struct Row {
    const char* language;
    int itn;
    int32_t lid, tn;
  };
  // A missing, "auto" or unknown language such as "de" falls back to row 0. For itn, 0 and 1 both
  // select row 15 and only 2 selects row 14.
  for (const Row& r : std::vector<Row>{{nullptr, 0, 0, 15}, {"de", 1, 0, 15}, {"nospeech", 2, 13, 14},
                                       {"yue", 0, 7, 15}, {"auto", 2, 0, 14}}) {
    transcribe_run_params p = run_params();
    p.itn = r.itn;
    EXPECT_EQ(prefix_language_id(m.hparams, r.language), r.lid);
    EXPECT_EQ(prefix_textnorm_id(m.hparams, &p), r.tn);
  }
  EXPECT_EQ(prefix_textnorm_id(m.hparams, nullptr), 15);
}

// The encoder graph of one utterance against a plain pass in double precision.
TEST(SenseVoiceGraph, EncoderMatchesReference) {
  const Spec s;
  const WeightMap w = make_weights(s, 31);
  Engine e("sv_graph", keys(s), w);
  ASSERT_NE(e.model, nullptr);
  const auto& m = *static_cast<const SenseVoiceModel*>(e.model);
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  const int I = s.in(), V = static_cast<int>(vocab().size());
  // Four prefix rows precede the features, so these give 5 and 10 frames: as long as the kernel of
  // 5, and longer than it.
  for (int T : {1, 6}) {
    SCOPED_TRACE(T);
    Lcg rng{static_cast<uint32_t>(T + 3)};
    std::vector<float> x(static_cast<size_t>(I * T));
    for (float& v : x) v = static_cast<float>(rng.next());
    encdec::GraphCtx ctx;
    ASSERT_TRUE(encdec::reset_graph_ctx(ctx, 8u << 20));
    const EncoderGraph g = build_encoder_graph(ctx, m.weights, m.hparams, T, 1, true);
    ASSERT_NE(g.graph, nullptr);
    // A single utterance has no padding, so there is nothing to mask.
    EXPECT_EQ(g.attn_mask, nullptr);
    EXPECT_EQ(g.log_probs->ne[1], T + 4);
    ggml_gallocr_t alloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu));
    // Graph inputs have no storage until this call, so the tensor writes below cannot move above
    // it.
    ASSERT_TRUE(ggml_gallocr_alloc_graph(alloc, g.graph));
    ggml_backend_tensor_set(g.features, x.data(), 0, x.size() * sizeof(float));
    const int32_t lid = kRows[2], ev[2] = {1, 2}, tn = kRows[7];
    ggml_backend_tensor_set(g.lid_idx, &lid, 0, sizeof lid);
    ggml_backend_tensor_set(g.event_emo_idx, ev, 0, sizeof ev);
    ggml_backend_tensor_set(g.textnorm_idx, &tn, 0, sizeof tn);
    std::vector<float> pe;
    // Positions cover the prefix as well as the features and have the input width I, not the model
    // width. The reference input adds this same table.
    make_sinusoidal_positions(pe, I, T + 4);
    ggml_backend_tensor_set(g.pe, pe.data(), 0, pe.size() * sizeof(float));
    ASSERT_EQ(ggml_backend_graph_compute(cpu, g.graph), GGML_STATUS_SUCCESS);
    std::vector<float> got(static_cast<size_t>(ggml_nelements(g.log_probs)));
    ggml_backend_tensor_get(g.log_probs, got.data(), 0, got.size() * sizeof(float));

    const int F = T + 4;
    ref::Vec in(static_cast<size_t>(I * F));
    const auto& embed = w.at("enc.embed.weight").data;
    // The prefix order is language, the two event and emotion rows, then text normalisation. A
    // different order here would shift each row to another position.
    const int rows[4] = {lid, 1, 2, tn};
    for (int f = 0; f < F; ++f)
      for (int i = 0; i < I; ++i) {
        const double v = f < 4 ? embed[static_cast<size_t>(rows[f] * I + i)] : x[static_cast<size_t>((f - 4) * I + i)];
        // Only the content is scaled by the root of the model width, √16 = 4, and the positions
        // are added afterwards unscaled: an entry of 0.5 becomes 2.0 plus its position value.
        in[static_cast<size_t>(f * I + i)] = v * std::sqrt(static_cast<double>(s.D)) + pe[static_cast<size_t>(f * I + i)];
      }
    const ref::Vec enc = ref::encoder(w, in, I, F, {s.D, s.heads, s.F, s.K}, s.blocks, s.tp);
    const ref::Vec logits = ref::linear(enc, s.D, F, w.at("ctc.head.weight"), &w.at("ctc.head.bias"));
    ASSERT_EQ(got.size(), logits.size());
    for (int f = 0; f < F; ++f) {
      // Log softmax with the maximum taken out first, so that exp never exceeds 1 and the sum is
      // at least 1. Logits 2 and 1 give a sum of 1.368 and results of about -0.313 and -1.313.
      double mx = -1e300, sum = 0;
      for (int v = 0; v < V; ++v) mx = std::max(mx, logits[static_cast<size_t>(f * V + v)]);
      for (int v = 0; v < V; ++v) sum += std::exp(logits[static_cast<size_t>(f * V + v)] - mx);
      for (int v = 0; v < V; ++v) {
        const double want = logits[static_cast<size_t>(f * V + v)] - mx - std::log(sum);
        // The tolerance is absolute up to magnitude 1 and relative beyond: a wanted -20 may be off
        // by 0.002.
        EXPECT_NEAR(got[static_cast<size_t>(f * V + v)], want, 1e-4 * std::max(1.0, std::fabs(want))) << f << "," << v;
      }
    }
    ggml_gallocr_free(alloc);
    ctx.reset();
  }
  ggml_backend_free(cpu);
}

TEST(SenseVoiceBatch, RaggedBatchEqualsSingleRuns) {
  const Spec s;
  Engine e("sv_batch", keys(s), make_weights(s));
  ASSERT_NE(e.session, nullptr);
  // The short input sits between two of equal length, so the batch has to pad it, and a mix-up in
  // order would show because the tones differ.
  const std::vector<float> a = tone(16000), b = tone(7000, 900.0), c = tone(16000, 300.0);
  transcribe_run_params p = run_params();
  p.keep_special_tokens = 1;
  std::vector<std::string> single;
  // Ids are compared besides the text, since different token sequences can spell the same string.
  std::vector<std::vector<int32_t>> single_ids;
  for (const auto* x : {&a, &b, &c}) {
    ASSERT_EQ(e.run(*x, &p), TRANSCRIBE_STATUS_OK);
    single.push_back(transcribe_raw_text(e.session));
    std::vector<int32_t> ids;
    for (int32_t i = 0; i < transcribe_n_tokens(e.session); ++i) {
      transcribe_token t;
      transcribe_token_init(&t);
      ASSERT_EQ(transcribe_get_token(e.session, i, &t), TRANSCRIBE_STATUS_OK);
      ids.push_back(t.id);
    }
    single_ids.push_back(ids);
  }
  {
    const float* pcm[] = {a.data(), b.data(), c.data()};
    const int32_t n[] = {16000, 7000, 16000};
    ASSERT_EQ(transcribe_run_batch(e.session, pcm, n, 3, &p), TRANSCRIBE_STATUS_OK);
    ASSERT_EQ(transcribe_batch_n_results(e.session), 3);
    for (int32_t i = 0; i < 3; ++i) {
      EXPECT_EQ(transcribe_batch_status(e.session, i), TRANSCRIBE_STATUS_OK);
      EXPECT_EQ(std::string(transcribe_batch_raw_text(e.session, i)), single[static_cast<size_t>(i)]) << i;
      std::vector<int32_t> ids;
      for (int32_t j = 0; j < transcribe_batch_n_tokens(e.session, i); ++j) {
        transcribe_token t;
        transcribe_token_init(&t);
        ASSERT_EQ(transcribe_batch_get_token(e.session, i, j, &t), TRANSCRIBE_STATUS_OK);
        ids.push_back(t.id);
      }
      EXPECT_EQ(ids, single_ids[static_cast<size_t>(i)]) << i;
    }
  }
  // A missing input makes the batch run one by one; that one answers 1.
  const float* pcm[] = {a.data(), nullptr, b.data()};
  const int32_t n[] = {16000, 5, 7000};
  // The call as a whole reports success although one input is bad; the failure appears only in
  // that input's own status.
  ASSERT_EQ(transcribe_run_batch(e.session, pcm, n, 3, &p), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_batch_n_results(e.session), 3);
  EXPECT_EQ(transcribe_batch_status(e.session, 1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(std::string(transcribe_batch_raw_text(e.session, 0)), single[0]);
  // Result 2 belongs to b, which was the second single run, hence single[1].
  EXPECT_EQ(std::string(transcribe_batch_raw_text(e.session, 2)), single[1]);
}

}  // namespace
}  // namespace transcribe::sensevoice::test
