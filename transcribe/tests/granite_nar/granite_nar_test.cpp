// Granite Speech NAR on tiny models: load checks, the encoder, projector and
// decoder graphs against plain passes, the pooled BPE and slot decoding, and
// whole runs with known output.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-cpp.h"
#include "granite_nar/model.hpp"
#include "support/granite_nar_tiny.hpp"
#include "support/htk_bank.hpp"
#include "support/log_capture.hpp"

namespace transcribe::granite_nar::test {
namespace {

using cohere::test::Engine;
using cohere::test::tone;
using whisper::test::LogCapture;
using whisper::test::logged;

// The cast is unchecked and the model belongs to the Engine: check that loading succeeded first,
// and keep the Engine alive as long as the reference.
const GraniteNarModel& model_of(const Engine& e) { return *static_cast<const GraniteNarModel*>(e.model); }

// The ASSERT leaves this helper alone, not the calling test, so a wrong size is reported once and
// the caller goes on to its next comparison. Small values are compared absolutely, those above 1
// relatively.
void expect_near(const std::vector<float>& got, const Vec& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-4 * std::max(1.0, std::fabs(want[i]))) << i;
}

// A graph computed on the CPU backend: `fill` uploads its inputs.
struct Computed {
  // The order of the members matters. Each initialiser uses the one before it, and destruction
  // runs backwards, so the allocator is released before the backend whose buffer type it was made
  // from.
  ggml_backend_ptr owned_cpu{ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)};
  ggml_backend_t cpu = owned_cpu.get();
  ggml_gallocr_ptr owned_alloc{ggml_gallocr_new(ggml_backend_get_default_buffer_type(cpu))};
  ggml_gallocr_t alloc = owned_alloc.get();
  encdec::GraphCtx ctx;
  Computed() { encdec::reset_graph_ctx(ctx, 32u << 20); }
  // Memory is assigned first because the inputs have no storage until then, and fill has to write
  // all of them, as that memory is not cleared. If allocation fails, fill is not called.
  bool run(ggml_cgraph* g, const std::function<void()>& fill) {
    if (!ggml_gallocr_alloc_graph(alloc, g)) return false;
    fill();
    return ggml_backend_graph_compute(cpu, g) == GGML_STATUS_SUCCESS;
  }
  // Copies the whole tensor out as floats, so it suits F32 tensors. Read results before the next
  // run, which may hand the same memory to another graph.
  static std::vector<float> read(const ggml_tensor* t) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    ggml_backend_tensor_get(t, v.data(), 0, v.size() * sizeof(float));
    return v;
  }
};

// Each row changes metadata while the tensors still come from the unedited Spec. A refusal must do
// three things: return the load error, leave no model behind and log its reason.
TEST(GraniteNarModel, RefusesBadFiles) {
  struct Case {
    const char* name;
    std::function<void(gguf_context*)> edit;
    std::string line;
    bool no_indices = false;
  };
  // Returns an edit that keeps the key as a bare pointer, which works because the keys passed in
  // are string literals.
  auto u32 = [](const char* k, uint32_t v) { return [=](gguf_context* g) { gguf_set_val_u32(g, k, v); }; };
  // Some rows give just part of the line. Two of the limits: a context of 6 has distances up to 5,
  // one more than max_pos_emb 4, while a context of 5 would still fit. With blank 0, class c
  // stands for token c - 1, so the top class of 14 would be token 12, past the last id, 11.
  for (const Case& c : std::vector<Case>{
           {"captures", {}, "granite_nar: prj_num_encoder_layers (2) != len(enc_layer_indices) (1)", true},
           {"llm dim", u32("stt.granite_nar.projector.llm_dim", 16), "granite_nar: dec_hidden (8) != prj_llm_dim (16)"},
           {"context 0", u32("stt.granite_nar.encoder.context_size", 0), "must be positive"},
           {"window 0", u32("stt.granite_nar.projector.block_size", 0), "must be positive"},
           {"downsample 0", u32("stt.granite_nar.projector.downsample_rate", 0), "must be positive"},
           {"heads 0", u32("stt.granite_nar.projector.n_heads", 0), "must be positive"},
           {"downsample", u32("stt.granite_nar.projector.downsample_rate", 5), "granite_nar: downsample_rate (5) > block_size (4)"},
           {"context", u32("stt.granite_nar.encoder.context_size", 6), "granite_nar: context_size (6) > max_pos_emb (4) + 1"},
           {"one block", u32("stt.granite_nar.encoder.n_layers", 1), "granite_nar: encoder n_layers (1) < 2"},
           {"input", u32("stt.granite_nar.encoder.input_dim", 6), "granite_nar: encoder input_dim (6) != 2 x num_mels (4)"},
           {"encoder dim", u32("stt.granite_nar.projector.encoder_dim", 4), "granite_nar: projector encoder_dim (4) != encoder hidden (8)"},
           {"bpe classes", u32("stt.granite_nar.encoder.bpe_output_dim", 14), "reach beyond the vocabulary (12)"},
           {"vocab", u32("stt.granite_nar.text.vocab_size", 13), "granite_nar: tokenizer vocab (12) != dec_vocab_size (13)"},
           {"no eos", [](gguf_context* g) { gguf_remove_key(g, "tokenizer.ggml.eos_token_id"); },
            "granite_nar: tokenizer has no eos_token_id"},
           {"indices type", [](gguf_context* g) { gguf_set_val_str(g, "stt.granite_nar.encoder.layer_indices", "x"); },
            "granite_nar: encoder.layer_indices wrong type"},
           {"chars type", u32("stt.granite_nar.ctc_chars", 1), "granite_nar: ctc_chars wrong type"},
           {"hop", u32("stt.frontend.hop_length", 0), "granite_nar: frontend sizes invalid"},
       }) {
    SCOPED_TRACE(c.name);
    Spec s;
    std::function<void(gguf_context*)> edit = c.edit;
    // Without the list the loader falls back to a single captured layer, so a projector that asks
    // for two no longer agrees with it.
    if (c.no_indices)
      edit = [](gguf_context* g) {
        gguf_remove_key(g, "stt.granite_nar.encoder.layer_indices");
        gguf_set_val_u32(g, "stt.granite_nar.projector.num_encoder_layers", 2);
      };
    LogCapture log;
    Engine e(std::string("gn_bad_") + c.name, keys(s, edit), make_weights(s));
    EXPECT_EQ(e.load_status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_EQ(e.model, nullptr);
    EXPECT_TRUE(logged(log, c.line)) << c.line;
  }
}

TEST(GraniteNarModel, LoadsWithDefaultsAndLimits) {
  Spec s;
  s.layer_indices = {};  // absent: the last block alone
  WeightMap w;
  {
    // The file leaves the list out, but its tensors must already have the shapes of a single
    // captured layer, so the weights are made from a copy of the Spec that spells out -1.
    Spec one = s;
    one.layer_indices = {-1};
    w = make_weights(one);
  }
  LogCapture log;
  Engine e("gn_defaults",
           keys(s,
                [](gguf_context* g) {
                  gguf_set_val_u32(g, "stt.granite_nar.projector.num_encoder_layers", 1);
                  // Dropping this key is logged as an error line, yet loading carries on with
                  // blank 0, in contrast to the missing eos id above, which is fatal.
                  gguf_remove_key(g, "stt.granite_nar.encoder.bpe_blank_id");
                }),
           w);
  ASSERT_EQ(e.load_status, TRANSCRIBE_STATUS_OK);
  EXPECT_TRUE(log.contains("granite_nar: required KV \"stt.granite_nar.encoder.bpe_blank_id\" missing or wrong type"));
  const auto& m = model_of(e);
  EXPECT_EQ(m.hparams.enc_layer_indices, std::vector<int32_t>{-1});
  EXPECT_EQ(m.hparams.enc_bpe_blank_id, 0);
  EXPECT_EQ(m.hparams.pad_mode, "reflect");
  EXPECT_STREQ(transcribe_model_variant_string(e.model), "granite-speech-nar");
  EXPECT_TRUE(m.ctx_limited);
  EXPECT_EQ(m.ctx_max, 64);
  EXPECT_EQ(m.capabilities.max_audio_ms, 0);  // 64 positions leave none for audio

  GraniteNarHParams hp = m.hparams;
  // A token again stands for 100 ms, as 15 frames of 20 ms give 3 tokens. 384000 ms is 3840
  // tokens, so 256 of the 4096 positions are kept back, which is also why the 64 positions above
  // leave nothing.
  hp.prj_block_size = 15, hp.prj_downsample_rate = 5, hp.dec_max_position_embeddings = 4096;
  EXPECT_EQ(compute_max_audio_ms(hp), 384000u);
  // A rate of 0 gives the same answer as 5 instead of dividing by zero.
  hp.prj_downsample_rate = 0;
  EXPECT_EQ(compute_max_audio_ms(hp), 384000u);
  // 16 is larger than the window of 15, so a window yields no whole token and the limit becomes 0.
  hp.prj_downsample_rate = 16;
  EXPECT_EQ(compute_max_audio_ms(hp), 0u);
}

// Without a stored bank the front end builds the one mel_norm names.
TEST(GraniteNarModel, FrontEndBankFollowsMelNorm) {
  const Spec s;
  {
    Engine e("gn_htk", keys(s), make_weights(s));
    ASSERT_EQ(e.load_status, TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(model_of(e).hparams.mel_norm, "htk");
    transcribe::test::expect_htk_bank(model_of(e).mel->filterbank(), 16000, 512, s.M, 0.0, 8000.0);
  }
  {
    Engine e("gn_slaney", keys(s, [](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.mel_norm", "slaney"); }),
             make_weights(s));
    ASSERT_EQ(e.load_status, TRANSCRIBE_STATUS_OK);
    // The fields not set here keep their defaults. Both banks come from the same MelFrontend code,
    // so they can be compared exactly.
    MelFrontendConfig slaney;
    slaney.num_mels = s.M;
    slaney.f_max = 8000.0f;
    EXPECT_EQ(model_of(e).mel->filterbank(), MelFrontend(slaney).filterbank());
  }
  LogCapture log;
  // An unknown name is refused at load rather than replaced by one of the two known banks.
  Engine e("gn_bad_norm", keys(s, [](gguf_context* g) { gguf_set_val_str(g, "stt.frontend.mel_norm", "area"); }),
           make_weights(s));
  EXPECT_EQ(e.load_status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
  EXPECT_TRUE(logged(log, "granite_nar: unsupported frontend mel_norm \"area\" (only \"htk\" or \"slaney\")"));
}

// Checks the text side without a model: pooling frames into BPE ids, spacing those ids out into
// slots, collapsing the decoder's answer, and the two tables that feed the encoder's attention.
TEST(GraniteNarDecode, PoolingSlotsAndCollapse) {
  // Windows of 2 over 7 frames; logits pick a class per frame.
  auto logits_of = [](const std::vector<int32_t>& best, int V) {
    // Frame after frame, V logits each: the chosen class gets 2 and the others 0, so it wins its
    // frame without its probability reaching 1.
    std::vector<float> l(best.size() * static_cast<size_t>(V), 0.0f);
    for (size_t t = 0; t < best.size(); ++t) l[t * static_cast<size_t>(V) + static_cast<size_t>(best[t])] = 2.0f;
    return l;
  };
  struct Case {
    std::vector<int32_t> best;
    std::vector<float> importance;
    int32_t blank;
    std::vector<int32_t> ids;
  };
  // Row one pools to 3 3 5 0; the repeat merges, the blank goes, and classes 3 and 5 become ids 2
  // and 4. In row two a blank window separates two 3s, so both survive. In row three the second
  // window has almost no importance and acts as a blank. In row four the weights 0.9 and 0.1 let
  // class 3 win its mixed window. In the last row, with blank 2, class 3 comes out as id 3,
  // without the shift, and class 0 yields nothing.
  for (const Case& c : std::vector<Case>{
           {{3, 3, 3, 3, 5, 5, 0}, {1, 1, 1, 1, 1, 1, 1}, 0, {2, 4}},
           {{3, 3, 0, 0, 3, 3, 4}, {1, 1, 1, 1, 1, 1, 1}, 0, {2, 2, 3}},
           {{3, 3, 3, 3, 3, 3, 3}, {1, 1, 1e-9f, 0, 1, 1, 1}, 0, {2, 2}},
           {{3, 5, 3, 3, 5, 5, 3}, {0.9f, 0.1f, 1, 1, 1, 1, 1}, 0, {2, 4, 2}},
           {{0, 0, 2, 2, 3, 3, 2}, {1, 1, 1, 1, 1, 1, 1}, 2, {3}},
       }) {
    // Seven frames in windows of 2 leave a last window of one frame, which still counts: it
    // supplies the final id of rows two and four.
    const std::vector<float> l = logits_of(c.best, 6);
    EXPECT_EQ(bpe_ctc_pooled_decode(c.importance, l.data(), 6, 7, 2, c.blank), c.ids);
  }
  LogCapture log;
  const std::vector<float> l = logits_of({1, 1, 1}, 6);
  // Two importances cannot cover three frames, so the result is empty and nothing is read past the
  // end.
  EXPECT_TRUE(bpe_ctc_pooled_decode({1, 1}, l.data(), 6, 3, 2, 0).empty());
  EXPECT_TRUE(log.contains("granite_nar BPE CTC: importance has 2 entries, need >= 3"));

  // n ids take 2n + 1 slots, with a filler before, between and after them, and never fewer than 8.
  // Three ids need 7 and get one more filler; four need 9 and get none.
  EXPECT_EQ(interleave_text_slots({5, 6, 7}, 1), (std::vector<int32_t>{1, 5, 1, 6, 1, 7, 1, 1}));
  EXPECT_EQ(interleave_text_slots({5, 6, 7, 8}, 1), (std::vector<int32_t>{1, 5, 1, 6, 1, 7, 1, 8, 1}));
  const std::vector<int32_t> arg = {1, 4, 4, 1, 4, 5, 1};  // e a a e a b e
  const std::vector<float> dl = logits_of(arg, 6);
  // Repeats are merged before the blank 1 is dropped. The two adjacent 4s become one, and the 4
  // after the blank counts as new.
  EXPECT_EQ(ctc_greedy_collapse(dl.data(), 6, 7, 1), (std::vector<int32_t>{4, 4, 5}));

  // Entry (i, j) is max_pos + i - j. For a context of 2 and max_pos 4 that is 4 3 in the first row
  // and 5 4 in the second.
  EXPECT_EQ(build_attention_dists(2, 4), (std::vector<int32_t>{4, 3, 5, 4}));
  const std::vector<float> mask = build_last_block_mask(3, 1);
  for (int r = 0; r < 3; ++r) {
    // With one real frame in a block of three, column 0 is open and the other two are blocked in
    // all rows, including those of the padded frames.
    EXPECT_EQ(mask[static_cast<size_t>(r * 3)], 0.0f);
    EXPECT_TRUE(std::isinf(mask[static_cast<size_t>(r * 3 + 1)]) && std::isinf(mask[static_cast<size_t>(r * 3 + 2)]));
  }
  // A full last block masks nothing, so the same upload works whether or not there is padding.
  for (float v : build_last_block_mask(3, 3)) EXPECT_EQ(v, 0.0f);
}

// The encoder of a file whose depthwise kernel is K wide, against the plain pass.
void expect_encoder_matches_reference(int K) {
  Spec s;
  s.K = K;
  const WeightMap w = make_weights(s, 73);
  Engine e("gn_enc", keys(s), w);
  ASSERT_NE(e.model, nullptr);
  const auto& m = model_of(e);
  // The two lengths and the kernel widths are checked separately. Each length gets its own seed
  // and a fresh graph context.
  for (int T : {4, 9}) {
    SCOPED_TRACE("K " + std::to_string(K) + ", T " + std::to_string(T));
    Lcg rng{static_cast<uint32_t>(T)};
    std::vector<float> frames(static_cast<size_t>(2 * s.M * T));
    for (float& v : frames) v = static_cast<float>(rng.next());
    Computed c;
    // The graph refers to the weights held by the loaded model, so the Engine has to outlive the
    // computation.
    const EncoderGraph g = build_encoder_graph(c.ctx, m.weights, m.hparams, T);
    ASSERT_NE(g.graph, nullptr);
    // The padding tensor exists only when the last block is incomplete, so it must be tested for
    // null before use.
    EXPECT_EQ(g.zero_pad == nullptr, T % s.C == 0);
    ASSERT_TRUE(c.run(g.graph, [&] {
      ggml_backend_tensor_set(g.mel_in, frames.data(), 0, ggml_nbytes(g.mel_in));
      const std::vector<int32_t> d = build_attention_dists(s.C, s.max_pos);
      ggml_backend_tensor_set(g.attention_dists, d.data(), 0, ggml_nbytes(g.attention_dists));
      std::vector<float> mask(static_cast<size_t>(s.C * s.C * g.n_blocks), 0.0f);
      const std::vector<float> last = build_last_block_mask(s.C, g.last_block_len);
      // The mask covers n_blocks blocks of C x C. Earlier blocks are full and stay at zero; the
      // last block's part is copied in against the end.
      std::copy(last.begin(), last.end(), mask.end() - static_cast<std::ptrdiff_t>(last.size()));
      ggml_backend_tensor_set(g.last_block_mask, mask.data(), 0, ggml_nbytes(g.last_block_mask));
      if (g.zero_pad != nullptr) {
        // The zeros are uploaded explicitly, since the allocator may hand out memory that held
        // something else.
        const std::vector<float> z(static_cast<size_t>(ggml_nelements(g.zero_pad)), 0.0f);
        ggml_backend_tensor_set(g.zero_pad, z.data(), 0, ggml_nbytes(g.zero_pad));
      }
    }));
    const EncoderRef want = ref_encoder(w, s, frames, T);
    // Besides the final outputs, the blank probabilities from the middle of the encoder are
    // compared, so a mismatch can be narrowed down to a stage.
    expect_near(Computed::read(g.cat_out), want.cat);
    expect_near(Computed::read(g.ctc_logits), want.ctc_logits);
    expect_near(Computed::read(g.mid_blank_probs), want.blank);
    expect_near(Computed::read(g.bpe_logits), want.bpe);
  }
}

TEST(GraniteNarGraph, EncoderMatchesReference) {
  // An even kernel pads K/2 frames before and K/2 - 1 after.
  for (int K : {3, 4, 2}) expect_encoder_matches_reference(K);
}

// Takes even widths through a whole run, front end and decoder included. The other Granite loader
// refuses an even kernel, so the two models' rules must not be merged.
TEST(GraniteNarRun, EvenConvolutionKernelsRun) {
  for (int K : {2, 4, 6}) {
    SCOPED_TRACE(K);
    Spec s;
    s.K = K;
    Engine e("gn_even", keys(s), make_weights(s));
    ASSERT_NE(e.session, nullptr);
    EXPECT_EQ(e.run(tone(16000)), TRANSCRIBE_STATUS_OK);
  }
}

TEST(GraniteNarGraph, ProjectorAndDecoderMatchReference) {
  const Spec s;
  const WeightMap w = make_weights(s, 79);
  Engine e("gn_prj", keys(s), w);
  ASSERT_NE(e.model, nullptr);
  const auto& m = model_of(e);
  // The window is 4 frames, so 8 fill two windows exactly, while 7 need one frame of zeros.
  for (int T : {8, 7}) {
    SCOPED_TRACE(T);
    Lcg rng{static_cast<uint32_t>(T + 11)};
    // Frames are 2 * H wide because the outputs of two captured encoder layers sit side by side.
    std::vector<float> cat(static_cast<size_t>(2 * s.H * T));
    for (float& v : cat) v = static_cast<float>(rng.next());
    Computed c;
    const ProjectorGraph g = build_projector_graph(c.ctx, m.weights, m.hparams, T);
    ASSERT_NE(g.graph, nullptr);
    EXPECT_EQ(g.t_pad_zero == nullptr, T % s.B == 0);
    ASSERT_TRUE(c.run(g.graph, [&] {
      ggml_backend_tensor_set(g.enc_in, cat.data(), 0, ggml_nbytes(g.enc_in));
      if (g.t_pad_zero != nullptr) {
        const std::vector<float> z(static_cast<size_t>(ggml_nelements(g.t_pad_zero)), 0.0f);
        ggml_backend_tensor_set(g.t_pad_zero, z.data(), 0, ggml_nbytes(g.t_pad_zero));
      }
    }));
    expect_near(Computed::read(g.out), ref_projector(w, s, cat, T));
  }
  const int n_audio = 3;
  // Two draft tokens, 5 and 7, set out in slots: 2 x 2 + 1 = 5, filled up with 1s to the minimum
  // of 8.
  const std::vector<int32_t> ids = {1, 5, 1, 7, 1, 1, 1, 1};
  Lcg rng{83};
  std::vector<float> audio(static_cast<size_t>(n_audio * s.Hd));
  for (float& v : audio) v = static_cast<float>(rng.next());
  Computed c;
  const DecoderGraph g = build_decoder_graph(c.ctx, m.weights, m.hparams, n_audio, static_cast<int32_t>(ids.size()));
  ASSERT_NE(g.graph, nullptr);
  ASSERT_TRUE(c.run(g.graph, [&] {
    ggml_backend_tensor_set(g.audio_in, audio.data(), 0, ggml_nbytes(g.audio_in));
    ggml_backend_tensor_set(g.text_ids, ids.data(), 0, ggml_nbytes(g.text_ids));
    std::vector<int32_t> pos(static_cast<size_t>(g.n_total));
    // Audio and text form one sequence, so the positions run on from the audio into the text
    // instead of starting again at 0.
    for (int i = 0; i < g.n_total; ++i) pos[static_cast<size_t>(i)] = i;
    ggml_backend_tensor_set(g.positions, pos.data(), 0, ggml_nbytes(g.positions));
  }));
  expect_near(Computed::read(g.logits), ref_decoder(w, s, audio, n_audio, ids));
  LogCapture log;
  // Without audio the builder returns a null graph and logs the sizes, so callers have to check
  // the graph before using it.
  EXPECT_EQ(build_decoder_graph(c.ctx, m.weights, m.hparams, 0, 8).graph, nullptr);
  EXPECT_TRUE(log.contains("granite_nar decoder: invalid (n_audio=0, n_text=8)"));
}

// Runs the whole path from samples to text with weights whose answer is known, then tries the
// context limit one token either side and a file without the BPE head.
TEST(GraniteNarRun, KnownOutputs) {
  Spec s;
  {
    Engine e("gn_echo", keys(s), echoing(s));
    ASSERT_NE(e.session, nullptr);
    ASSERT_EQ(e.run(tone(16000)), TRANSCRIBE_STATUS_OK);
    // The leading space belongs to the token and is not trimmed from the full text.
    EXPECT_STREQ(transcribe_full_text(e.session), " a");
    ASSERT_EQ(transcribe_n_segments(e.session), 1);
    transcribe_segment seg;
    transcribe_segment_init(&seg);
    ASSERT_EQ(transcribe_get_segment(e.session, 0, &seg), TRANSCRIBE_STATUS_OK);
    // The segment spans the clip, 16000 samples at 16 kHz, and is not a measured time, which
    // agrees with the timestamp kind 0 below.
    EXPECT_EQ(seg.t1_ms, 1000);
    EXPECT_EQ(transcribe_returned_timestamp_kind(e.session), 0u);
    // One sample frame pair is too little for the stacked front end.
    EXPECT_EQ(e.run(tone(200)), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  }
  // 1 s gives 50 stacked frames and 25 audio tokens; with 8 slots the context needs 33.
  for (int n_ctx : {32, 33}) {
    SCOPED_TRACE(n_ctx);
    Engine e("gn_ctx", keys(s), echoing(s), n_ctx);
    // The session is created even with the smaller context; whether a clip fits is decided when it
    // is run.
    ASSERT_NE(e.session, nullptr);
    LogCapture log;
    const transcribe_status st = e.run(tone(16000));
    EXPECT_EQ(st, n_ctx == 32 ? TRANSCRIBE_STATUS_AUDIO_TOO_LONG : TRANSCRIBE_STATUS_OK);
    // The line must appear at 32 and be absent at 33, where the 25 + 8 tokens fill the context
    // exactly.
    EXPECT_EQ(logged(log, "granite_nar run: input too long — 25 audio + 8 text tokens exceed the 32-token context."),
              n_ctx == 32);
  }
  // Without the head there is no draft text. That is not an error: the run succeeds with empty
  // text and still reports one segment over the full second.
  s.bpe = 0;
  Engine none("gn_nobpe", keys(s), make_weights(s));
  ASSERT_NE(none.session, nullptr);
  ASSERT_EQ(none.run(tone(16000)), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_full_text(none.session), "");
  transcribe_segment seg;
  transcribe_segment_init(&seg);
  ASSERT_EQ(transcribe_get_segment(none.session, 0, &seg), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(seg.t0_ms, 0);
  EXPECT_EQ(seg.t1_ms, 1000);
}

}  // namespace
}  // namespace transcribe::granite_nar::test
