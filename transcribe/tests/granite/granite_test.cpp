// Granite Speech through the C interface on tiny models, its parsers, and
// the Shaw block attention against a plain forward pass.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "support/block_refs.hpp"
#include "support/cohere_tiny.hpp"
#include "support/granite_tiny.hpp"
#include "ggml-alloc.h"
#include "granite/model.hpp"
#include "support/htk_bank.hpp"
#include "tokenizer/unicode.hpp"
#include "support/log_capture.hpp"

namespace transcribe::granite::test {
namespace {

using cohere::test::Engine;
using cohere::test::put;
using cohere::test::tone;
using whisper::test::Lcg;
using whisper::test::LogCapture;
using whisper::test::logged;
using whisper::test::Weight;
using whisper::test::WeightMap;

// Each row edits the metadata of an otherwise loadable tiny file, so that one key breaks a rule of
// the loader, and names the log line it must produce. The second half checks how the longest
// accepted audio follows from the decoder's positions.
TEST(GraniteModel, KeyChecksAndLimits) {
  const Spec s;
  struct Case {
    const char* name;
    std::function<void(gguf_context*)> edit;
    std::string line;
  };
  // The numbers in the expected lines come from the tiny file plus the edit. For "input", the
  // value in brackets after num_mels is num_mels itself, so input_dim 8 is held against 2 x 8 =
  // 16.
  for (const Case& c : std::vector<Case>{
           {"ratio", [](gguf_context* g) { gguf_set_val_u32(g, "stt.granite.downsample_rate", 3); },
            "granite: window_size (6) / downsample_rate (3) must be 3"},
           {"kernel", [](gguf_context* g) { gguf_set_val_u32(g, "stt.granite.encoder.conv_kernel_size", 4); },
            "granite: encoder conv_kernel_size (4) must be odd"},
           {"input", [](gguf_context* g) { gguf_set_val_u32(g, "stt.granite.encoder.input_dim", 8); },
            "granite: encoder input_dim (8) != 2 x num_mels (8)"},
           {"repeat",
            [](gguf_context* g) {
              // Two entries also change the width of the concatenated encoder output, so the
              // projector's encoder_hidden_size is edited along with them and the repeated entry
              // stays the fault that is reported.
              const int32_t cat[] = {1, 1};
              gguf_set_arr_data(g, "stt.granite.encoder.cat_hidden_layers", GGUF_TYPE_INT32, cat, 2);
              gguf_set_val_u32(g, "stt.granite.projector.encoder_hidden_size", 24);
            },
            "granite: cat_hidden_layers entry 1 is repeated"},
           {"zero",
            [](gguf_context* g) {
              // Entry 0 lies inside the range [0, 2), so this reaches a different check from the
              // "range" row: the number is allowed, but no block answers to it.
              const int32_t cat[] = {0};
              gguf_set_arr_data(g, "stt.granite.encoder.cat_hidden_layers", GGUF_TYPE_INT32, cat, 1);
            },
            "granite: cat_hidden_layers entry 0 matches no encoder block"},
           {"range",
            [](gguf_context* g) {
              // Negative entries do not count from the end here, unlike the NAR model's
              // layer_indices, where -1 means the last block.
              const int32_t cat[] = {-1};
              gguf_set_arr_data(g, "stt.granite.encoder.cat_hidden_layers", GGUF_TYPE_INT32, cat, 1);
            },
            "granite: cat_hidden_layers entry -1 out of range [0, 2)"},
           {"pad",
            [](gguf_context* g) {
              // The token is renamed in place, so the vocabulary keeps its size and the lookup of
              // the piece by its text is what fails.
              auto v = vocab();
              v[258] = "<|padding|>";
              whisper::test::set_str_array(g, "tokenizer.ggml.tokens", v);
            },
            "granite: tokenizer missing required piece \"<|pad|>\""},
           {"multiplier", [](gguf_context* g) { gguf_set_val_f32(g, "stt.granite.decoder.logits_scaling", 0.0f); },
            "granite: decoder multipliers must be > 0 (emb=1, logits=0, attn=0.125, residual=1)"},
       }) {
    SCOPED_TRACE(c.name);
    // The capture has to exist before the Engine, because the file is loaded in the Engine's
    // constructor and the refusal is logged there.
    LogCapture log;
    Engine e(std::string("bad_") + c.name, keys(s, c.edit), make_weights(s));
    EXPECT_EQ(e.load_status, TRANSCRIBE_STATUS_GGUF_LOAD_ERROR);
    EXPECT_TRUE(logged(log, c.line)) << c.line;
  }
  GraniteHParams hp;
  // A stacked frame covers two hops, 20 ms. A window of 15 frames lasts 300 ms and gives 15 / 5 =
  // 3 audio tokens, so one token stands for 100 ms.
  hp.window_size = 15, hp.downsample_rate = 5, hp.frontend.hop_length = 160, hp.frontend.sample_rate = 16000;
  hp.dec_max_position_embeddings = 4096;
  // 377400 ms is 3774 audio tokens, which leaves 322 of the 4096 positions for everything else.
  EXPECT_EQ(compute_max_audio_ms(hp), 377400u);
  hp.dec_max_position_embeddings = 320;
  // 320 positions are fewer than the 322 held back, so the result is 0 rather than a wrapped
  // unsigned number.
  EXPECT_EQ(compute_max_audio_ms(hp), 0u);
}

// The fused feed-forward's type check refuses in Granite's own words: "dec layer", without the types.
TEST(GraniteModel, GateUpRefusalInItsOwnWords) {
  const Spec s;
  cohere::test::expect_gate_up_refused("gate_up", keys(s), make_weights(s), "dec.blocks.0.ffn.gate.weight",
                                       "granite: ffn gate/up dtype mismatch at dec layer 0");
}

// mel_norm "htk" names the bank of a file that stores none; a stored bank is used as it is.
TEST(GraniteModel, FrontEndBankIsTheHtkOneUnlessStored) {
  const Spec s;
  {
    Engine e("htk_bank", keys(s), make_weights(s));
    ASSERT_EQ(e.load_status, TRANSCRIBE_STATUS_OK);
    const auto& m = *static_cast<const GraniteModel*>(e.model);
    // A 512-point transform has 257 frequency bins, the same bin count that the stored bank below
    // is given.
    transcribe::test::expect_htk_bank(m.mel_frontend->filterbank(), 16000, 512, s.M, 0.0, 8000.0);
  }
  WeightMap w = make_weights(s);
  Weight stored{{257, s.M}, std::vector<float>(257 * static_cast<size_t>(s.M))};
  // A repeating ramp from 0 to 0.096 has no resemblance to mel triangles, so a front end that
  // ignored the stored tensor and built its own bank could not pass by chance.
  for (size_t i = 0; i < stored.data.size(); ++i) stored.data[i] = 0.001f * static_cast<float>(i % 97);
  w["frontend.mel_filterbank"] = stored;
  Engine e("stored_bank", keys(s), w);
  ASSERT_EQ(e.load_status, TRANSCRIBE_STATUS_OK);
  // Compared without tolerance: the stored values must arrive unscaled and in the same order.
  EXPECT_EQ(static_cast<const GraniteModel*>(e.model)->mel_frontend->filterbank(), stored.data);
}

// Follows timed output from the raw text to the word records, then reuses the same session for two
// refused requests and a batch. The batch at the end therefore also shows that a refused run
// leaves the session usable.
TEST(GraniteRun, WordTimesFromMarkers) {
  const Spec s;
  WeightMap w = make_weights(s);
  spell(w, s, kTimedHelloWorld);
  Engine e("words", keys(s), w);
  ASSERT_NE(e.session, nullptr);
  transcribe_run_params rp;
  transcribe_run_params_init(&rp);
  rp.timestamps = 3;
  ASSERT_EQ(e.run(tone(16000), &rp), TRANSCRIBE_STATUS_OK);
  // The raw text keeps the markers, while the full text has them removed together with the extra
  // spaces around them.
  EXPECT_STREQ(transcribe_raw_text(e.session), "hello [T:45] world [T:82]");
  EXPECT_STREQ(transcribe_full_text(e.session), "hello world");
  EXPECT_EQ(transcribe_returned_timestamp_kind(e.session), 3u);
  ASSERT_EQ(transcribe_n_words(e.session), 2);
  transcribe_word wd;
  transcribe_word_init(&wd);
  ASSERT_EQ(transcribe_get_word(e.session, 0, &wd), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(wd.text, "hello");
  // Markers count hundredths of a second and close the word before them: [T:45] ends "hello" at
  // 450 ms. A word starts where the previous one ended, and the first starts at 0.
  EXPECT_EQ(wd.t0_ms, 0);
  EXPECT_EQ(wd.t1_ms, 450);
  ASSERT_EQ(transcribe_get_word(e.session, 1, &wd), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(wd.text, "world");
  EXPECT_EQ(wd.t0_ms, 450);
  EXPECT_EQ(wd.t1_ms, 820);

  // Translation to a spelling the model does not advertise.
  LogCapture log;
  // A separate parameter struct leaves rp untouched, since the batch below still needs its word
  // timestamps.
  transcribe_run_params tr;
  transcribe_run_params_init(&tr);
  tr.task = 1;
  tr.target_language = "de-DE";
  EXPECT_EQ(e.run(tone(16000), &tr), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_TRUE(log.contains("granite: target_language 'de-DE' is not advertised"));
  // Diarisation leaves only plain transcription with default timestamps.
  transcribe_run_params dr;
  transcribe_run_params_init(&dr);
  // Either setting is a valid request by itself; it is the combination that gets refused, with the
  // status that names the timestamps rather than the diarisation.
  dr.diarize = 2;
  dr.timestamps = 3;
  EXPECT_EQ(e.run(tone(16000), &dr), TRANSCRIBE_STATUS_UNSUPPORTED_TIMESTAMP_GRANULARITY);

  const std::vector<float> a = tone(16000), b = tone(9000, 300.0);
  // The middle clip has no samples. It must fail alone: the call as a whole returns OK, and the
  // failure shows in that entry's own status while its neighbours are transcribed.
  const float* pcm[] = {a.data(), nullptr, b.data()};
  const int32_t n[] = {16000, 0, 9000};
  ASSERT_EQ(transcribe_run_batch(e.session, pcm, n, 3, &rp), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_batch_n_results(e.session), 3);
  EXPECT_EQ(transcribe_batch_status(e.session, 0), TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(transcribe_batch_status(e.session, 1), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(transcribe_batch_status(e.session, 2), TRANSCRIBE_STATUS_OK);
  EXPECT_STREQ(transcribe_batch_full_text(e.session, 0), "hello world");
  EXPECT_STREQ(transcribe_batch_full_text(e.session, 2), "hello world");
  // The third clip lasts 9000 / 16000 s, about 562 ms, which is less than the 820 ms of the last
  // marker. Its text and word count are checked here, not its times.
  EXPECT_EQ(transcribe_batch_n_words(e.session, 2), 2);
}

TEST(GraniteRun, ParserTables) {
  struct Words {
    std::string text;
    int64_t audio_ms;
    std::vector<std::tuple<std::string, int64_t, int64_t>> words;
  };
  // In row two the marker falls from 990 to 10, which is read as a wrap after 1000: 1010
  // hundredths, 10100 ms. The unmarked "c" then runs to the end of the audio. In row three "_"
  // uses up 450 to 500 ms but yields no word, and "[T:]" has no digits, so it stays in the text.
  // In the last row the number saturates at 2147483647, giving 21474836470 ms, and "b" ends where
  // it starts instead of going back to 10 ms.
  for (const Words& c : std::vector<Words>{
           {"hello [T:45] world [T:82]", 1000, {{"hello", 0, 450}, {"world", 450, 820}}},
           {"a [T:990] b [T:10] c", 25000, {{"a", 0, 9900}, {"b", 9900, 10100}, {"c", 10100, 25000}}},
           {"x [T: 45 ] _ [T:50] [T:] y", 900, {{"x", 0, 450}, {"[T:] y", 500, 900}}},
           {"plain words", 700, {{"plain words", 0, 700}}},
           {"a [T:99999999999999999999] b", 10, {{"a", 0, 21474836470}, {"b", 21474836470, 21474836470}}},
       }) {
    std::vector<WordRecord> words;
    std::vector<SegmentRecord> segs;
    parse_word_timestamps(c.text, c.audio_ms, words, segs);
    // Must be an ASSERT, because the loop indexes the expected words by the parsed count.
    ASSERT_EQ(words.size(), c.words.size()) << c.text;
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, std::get<0>(c.words[i])) << c.text;
      EXPECT_EQ(words[i].t0_ms, std::get<1>(c.words[i])) << c.text;
      EXPECT_EQ(words[i].t1_ms, std::get<2>(c.words[i])) << c.text;
    }
  }
  std::vector<SegmentRecord> segs;
  std::vector<SpeakerSegmentRecord> spk;
  std::string full;
  ASSERT_TRUE(parse_speaker_turns("[Speaker 1]: Hi. [Speaker 2]: Hello.", segs, spk, full));
  EXPECT_EQ(full, "Hi. Hello.");
  ASSERT_EQ(segs.size(), 2u);
  EXPECT_EQ(segs[0].speaker, 1u);
  EXPECT_EQ(segs[1].speaker, 2u);
  ASSERT_EQ(spk.size(), 2u);
  // The text carries no score for a turn, so the confidence is NaN, which has to be tested with
  // isnan because NaN compares unequal to itself.
  EXPECT_TRUE(std::isnan(spk[0].confidence));
  // Speaker 0 and a speaker that is not a number: no turn is accepted, and the caller learns it
  // from the return value.
  EXPECT_FALSE(parse_speaker_turns("[Speaker 0] hi [Speaker x]", segs, spk, full));
}

// ---- Shaw block attention against a plain pass ----

TEST(ShawAttention, MatchesReference) {
  // Six frames in blocks of four give two blocks, the second with two real frames and two of
  // padding. Distances inside a block reach at most 3, below P = 4, so the table of 2P + 1 = 9
  // rows is never read at its ends and clamping plays no part.
  const int d = 8, heads = 2, hd = 4, B = 4, P = 4, T = 6, NB = 2;
  Lcg rng{5};
  auto rnd = [&](size_t n, double scale, double offset = 0) {
    std::vector<float> v(n);
    for (float& x : v) x = static_cast<float>(offset + scale * rng.next());
    return v;
  };
  // The generator is shared, so the values depend on the order of these calls. The norm weights
  // are centred on 1 and the other tensors on 0.
  const auto x = rnd(static_cast<size_t>(d * T), 1.0), nw = rnd(d, 0.1, 1.0), nb = rnd(d, 0.1);
  const auto wq = rnd(static_cast<size_t>(d * heads * hd), 0.3), wkv = rnd(static_cast<size_t>(d * 2 * heads * hd), 0.3);
  const auto rel = rnd(static_cast<size_t>(hd * (2 * P + 1)), 0.3), wo = rnd(static_cast<size_t>(heads * hd * d), 0.3);
  const auto bo = rnd(d, 0.1);
  cohere::test::load_backends();
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ASSERT_NE(cpu, nullptr);
  // With no_alloc set the context holds tensor headers and the graph, not data. Its size allows
  // for 64 tensors, counting the intermediate ones the attention creates, so a longer graph needs
  // a larger number.
  ggml_init_params ip{64 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  auto tensor = [&](ggml_type t, std::initializer_list<int64_t> ne) {
    std::vector<int64_t> v(ne);
    return ggml_new_tensor(ctx, t, static_cast<int>(v.size()), v.data());
  };
  // ggml puts the fastest-running extent first, so {d, T, 1} stores whole frames one after
  // another, matching x[t * d + i] in the plain pass.
  ggml_tensor* tx = tensor(GGML_TYPE_F32, {d, T, 1});
  ggml_tensor* tpad = tensor(GGML_TYPE_F32, {d, NB * B - T, 1});
  ggml_tensor* tidx = tensor(GGML_TYPE_I32, {B * B});
  ggml_tensor* tmask = tensor(GGML_TYPE_F32, {B, B, NB});
  granite_conformer::ShawAttnWeights w{tensor(GGML_TYPE_F32, {d}),
                                       tensor(GGML_TYPE_F32, {d}),
                                       tensor(GGML_TYPE_F32, {d, heads * hd}),
                                       tensor(GGML_TYPE_F32, {d, 2 * heads * hd}),
                                       tensor(GGML_TYPE_F32, {hd, 2 * P + 1}),
                                       tensor(GGML_TYPE_F32, {heads * hd, d}),
                                       tensor(GGML_TYPE_F32, {d})};
  ggml_tensor* y = granite_conformer::shaw_block_attn(ctx, tx, tpad, tidx, tmask, w, 1e-5f, heads, hd, B, NB, T);
  ASSERT_NE(y, nullptr);
  ggml_cgraph* gf = ggml_new_graph(ctx);
  ggml_build_forward_expand(gf, y);
  // Has to follow the building of the graph, so that the intermediate tensors get memory too, and
  // precede the uploads, which need somewhere to write.
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  ASSERT_NE(buf, nullptr);
  auto set = [](ggml_tensor* t, const std::vector<float>& v) { ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t)); };
  set(tx, x);
  set(tpad, std::vector<float>(static_cast<size_t>(d * (NB * B - T)), 0.0f));
  // The distance from query i to key j is turned into a table row; the plain pass below writes the
  // same row as P + i - j.
  const std::vector<int32_t> idx = attention_distances(B, P);
  ggml_backend_tensor_set(tidx, idx.data(), 0, ggml_nbytes(tidx));
  std::vector<float> mask(static_cast<size_t>(B * B * NB), 0.0f);
  // The mask is added to the scores, so zeros leave the full first block alone. The last block's
  // part, with T - B = 2 real frames, goes in after the first B * B = 16 values.
  const std::vector<float> last = last_block_mask(B, T - B);
  std::copy(last.begin(), last.end(), mask.begin() + B * B);
  set(tmask, mask);
  set(w.norm_w, nw), set(w.norm_b, nb), set(w.wq, wq), set(w.wkv, wkv), set(w.rel_emb, rel), set(w.wo, wo), set(w.bo, bo);
  ASSERT_EQ(ggml_backend_graph_compute(cpu, gf), GGML_STATUS_SUCCESS);
  std::vector<float> got(static_cast<size_t>(d * T));
  ggml_backend_tensor_get(y, got.data(), 0, got.size() * sizeof(float));

  // Plain pass: layer norm, block-local attention with q·(k + R[i-j]), output projection.
  const int inner = heads * hd;
  // Frames 6 and 7 stay zero in h. Normalisation runs over the T real frames before the padding is
  // joined on; normalising the padding as well would turn it into the norm's bias.
  std::vector<double> h(static_cast<size_t>(d * NB * B), 0.0), q(static_cast<size_t>(inner * NB * B)),
      k(q.size()), v(q.size());
  const std::vector<double> normed = block_ref::layer_norm(x.data(), T, d, nw.data(), nb.data(), 1e-5);
  std::copy(normed.begin(), normed.end(), h.begin());
  for (int t = 0; t < NB * B; ++t)
    for (int o = 0; o < inner; ++o) {
      double a = 0, b = 0, c = 0;
      for (int i = 0; i < d; ++i) {
        const double hv = h[static_cast<size_t>(t * d + i)];
        a += wq[static_cast<size_t>(o * d + i)] * hv;
        b += wkv[static_cast<size_t>(o * d + i)] * hv;
        // One matrix makes keys and values: its first `inner` output rows are the keys, the next
        // `inner` the values.
        c += wkv[static_cast<size_t>((o + inner) * d + i)] * hv;
      }
      q[static_cast<size_t>(t * inner + o)] = a, k[static_cast<size_t>(t * inner + o)] = b, v[static_cast<size_t>(t * inner + o)] = c;
    }
  for (int t = 0; t < T; ++t) {
    // Frame 5 falls in block 1 at position 1. It may look at frames 4 to 7, of which 6 and 7 are
    // masked as padding.
    const int blk = t / B, i = t % B;
    std::vector<double> att(static_cast<size_t>(inner), 0.0);
    for (int hh = 0; hh < heads; ++hh) {
      std::vector<double> s(static_cast<size_t>(B));
      double mx = -1e300;
      for (int j = 0; j < B; ++j) {
        const int u = blk * B + j;
        double sc = 0;
        for (int e = 0; e < hd; ++e)
          sc += q[static_cast<size_t>(t * inner + hh * hd + e)] *
                (k[static_cast<size_t>(u * inner + hh * hd + e)] + rel[static_cast<size_t>((P + i - j) * hd + e)]);
        // The sum of the content and distance terms is scaled, so the relative embedding is
        // divided by sqrt(hd) too.
        sc /= std::sqrt(static_cast<double>(hd));
        if (u >= T) sc = -1e300;
        s[static_cast<size_t>(j)] = sc;
        mx = std::max(mx, sc);
      }
      double sum = 0;
      // Subtracting the largest score keeps exp from overflowing. Masked scores become a weight of
      // exactly 0, and because t itself is a real frame in its block, the sum cannot be zero.
      for (double& e : s) sum += (e = e <= -1e299 ? 0.0 : std::exp(e - mx));
      // The weights apply to the plain values; the relative embedding enters through the keys
      // alone.
      for (int j = 0; j < B; ++j)
        for (int e = 0; e < hd; ++e)
          att[static_cast<size_t>(hh * hd + e)] += s[static_cast<size_t>(j)] / sum * v[static_cast<size_t>((blk * B + j) * inner + hh * hd + e)];
    }
    for (int o = 0; o < d; ++o) {
      double r = bo[static_cast<size_t>(o)];
      for (int i2 = 0; i2 < inner; ++i2) r += wo[static_cast<size_t>(o * inner + i2)] * att[static_cast<size_t>(i2)];
      // The tolerance is absolute for results below 1 and relative above, since the graph works in
      // float and the plain pass in double.
      EXPECT_NEAR(got[static_cast<size_t>(t * d + o)], r, 1e-4 * std::max(1.0, std::fabs(r))) << t << " " << o;
    }
  }
  ggml_backend_buffer_free(buf);
  ggml_free(ctx);
  ggml_backend_free(cpu);
}

}  // namespace
}  // namespace transcribe::granite::test
