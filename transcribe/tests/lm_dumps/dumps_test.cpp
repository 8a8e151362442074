// With tensor dumps on (for the whole process: the folder is read once), the
// families that answer through the shared causal-LM decoder write each stage
// under its own name, and each file holds the tensor it names: the final
// norm of the last layer's dump is the dumped head input, the head of its
// last row the dumped logits, and the audio rows the projector's dump.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/block_refs.hpp"
#include "support/canary_qwen_tiny.hpp"
#include "support/cohere_tiny.hpp"
#include "support/dump_files.hpp"
#include "support/funasr_nano_tiny.hpp"
#include "support/granite_tiny.hpp"
#include "support/qwen3_asr_tiny.hpp"

namespace transcribe {
namespace {

namespace fs = std::filesystem;
using cohere::test::Engine;
using cohere::test::tone;
using whisper::test::WeightMap;

using dumps_test::folder;
using dumps_test::clear_folder;
using dumps_test::written;

// One dump read back: its values, its header's shape and stage.
struct Dump {
  std::vector<float> v;
  // Outermost dimension first: a prompt of T rows of H values has the shape {T, H}, with `v`
  // holding row after row.
  std::vector<int64_t> shape;
  std::string stage;
  // Only a two-dimensional dump has rows; one vector, such as the logits of a single position,
  // counts as one row.
  int64_t rows() const { return shape.size() == 2 ? shape[0] : 1; }
  // The last dimension, so `shape` must not be empty.
  int64_t width() const { return shape.back(); }
  // Points into `v` without a bounds check: `r` must be below `rows()`, and the pointer lasts only
  // as long as this dump's values.
  const float* row(int64_t r) const { return v.data() + r * width(); }
};

Dump load_dump(const std::string& name) {
  dumps_test::DumpFile f = dumps_test::read_file(name);
  return {std::move(f.values), std::move(f.shape), std::move(f.stage)};
}


// The bound is absolute near zero and relative for large values: 2e-4 around 0, 2e-3 around 9.
// `want` sets the length, so `got` must hold at least as many values. A failed ASSERT leaves only
// this helper, and the caller goes on to its next check.
template <class Want>
void expect_close(const float* got, const std::vector<Want>& want, const std::string& what) {
  for (size_t i = 0; i < want.size(); ++i)
    ASSERT_NEAR(got[i], want[i], 2e-4 * (1.0 + std::fabs(want[i]))) << what << " [" << i << "]";
}

// Divides by the root of the mean square, then scales by the weights; no mean is subtracted. For x
// = {3, 4}, unit weights and eps 0 the mean square is 12.5, k is about 0.283 and the result about
// {0.849, 1.131}. The length comes from `w`, and the sum is kept in double so that the reference
// adds little rounding of its own.
std::vector<float> rms_norm(const float* x, const std::vector<float>& w, float eps) {
  double ss = 0;
  for (size_t i = 0; i < w.size(); ++i) ss += static_cast<double>(x[i]) * x[i];
  const double k = 1.0 / std::sqrt(ss / static_cast<double>(w.size()) + eps);
  std::vector<float> y(w.size());
  for (size_t i = 0; i < w.size(); ++i) y[i] = static_cast<float>(x[i] * k * w[i]);
  return y;
}

using block_ref::layer_norm;
using block_ref::linear;


using dumps_test::Dumps;

// One family's decoder: its file, what its dumps are called and staged, and
// the weights its head reads.
struct DecoderCase {
  const char* name;
  std::function<void(gguf_context*)> keys;
  WeightMap w;
  std::map<std::string, std::string> files;  // every "dec." file (the eighth step's aside) and its stage
  // In the order they run; an empty string stands for a layer the family does not dump.
  std::string layers[3];                     // the first, middle and last layer's files
  std::string before_head, logits, injected;
  std::string audio_rows;  // the projector's dump the audio rows come from
  int64_t audio_step;      // one audio row for every this many projector rows
  // The matrix that turns a hidden row into logits: the token embedding where the family shares
  // it, an output matrix of its own otherwise.
  std::string head;
  // `logit_scale` multiplies the reference logits after the head; `eps` belongs to the final norm.
  float logit_scale, eps;
};

// The entries are filled by position, so their values must follow the field order of DecoderCase.
std::vector<DecoderCase> decoder_cases() {
  std::vector<DecoderCase> cases;
  {
    qwen3_asr::test::Spec s;
    cases.push_back({"qwen3_asr",
                     qwen3_asr::test::keys(s),
                     qwen3_asr::test::make_weights(s),
                     {{"dec.token_emb", "dec.token_emb"},
                      {"dec.audio_injected", "dec.audio_injected"},
                      {"dec.block.0", "dec.block.0"},
                      {"dec.block.last", "dec.block.last"},
                      {"dec.out_before_head", "dec.out_before_head"},
                      {"dec.logits_raw", "dec.logits_raw"}},
                     {"dec.block.0", "", "dec.block.last"},
                     "dec.out_before_head",
                     "dec.logits_raw",
                     "dec.audio_injected",
                     "enc.proj",
                     1,
                     "dec.token_embd.weight",
                     1.0f,
                     1e-6f});
  }
  {
    canary_qwen::test::Spec s;
    // Three layers give the first, middle and last dumps a different layer each: blocks 0, 1 and
    // 2.
    s.Ld = 3;
    cases.push_back({"canary_qwen",
                     canary_qwen::test::keys(s),
                     canary_qwen::test::make_weights(s),
                     {{"dec.audio_injected", "decoder.audio_injected"},
                      {"dec.block.0.out", "decoder.block0"},
                      {"dec.block.1.out", "decoder.block_mid"},
                      {"dec.block.2.out", "decoder.block_last"},
                      {"dec.out_before_head", "decoder.out_before_head"},
                      {"dec.logits_raw.gen0", "decoder.logits.gen0"}},
                     {"dec.block.0.out", "dec.block.1.out", "dec.block.2.out"},
                     "dec.out_before_head",
                     "dec.logits_raw.gen0",
                     "dec.audio_injected",
                     "perception.proj.out",
                     1,
                     "dec.token_embd.weight",
                     1.0f,
                     1e-6f});
  }
  {
    granite::test::Spec s;
    s.Ld = 3;
    // The model divides its logits by this, hence the 0.25 below: a head output of 2 must be
    // dumped as 0.5. At a scale of 1 a skipped division would go unnoticed.
    s.logits = 4.0f;
    cases.push_back({"granite",
                     granite::test::keys(s),
                     granite::test::make_weights(s),
                     {{"dec.token_emb", "decoder"},
                      {"dec.audio_injected", "decoder"},
                      {"dec.block.0.out", "decoder"},
                      {"dec.block.1.out", "decoder"},
                      {"dec.block.2.out", "decoder"},
                      {"dec.out_before_head", "decoder"},
                      {"dec.logits_raw", "decoder"}},
                     {"dec.block.0.out", "dec.block.1.out", "dec.block.2.out"},
                     "dec.out_before_head",
                     "dec.logits_raw",
                     "dec.audio_injected",
                     "proj.out",
                     1,
                     "dec.output.weight",
                     0.25f,
                     1e-5f});
  }
  {
    funasr_nano::test::Spec s;
    // Block 1 runs but is not dumped here, so the middle name below stays empty and the file list
    // goes from block 0 to block 2.
    s.Ld = 3;
    cases.push_back({"funasr_nano",
                     funasr_nano::test::keys(s),
                     funasr_nano::test::make_weights(s),
                     {{"dec.token_emb", "dec.token_emb"},
                      {"dec.inputs_embeds.with_audio", "dec.audio_injected"},
                      {"dec.block.0.out", "dec.block.0"},
                      {"dec.block.2.out", "dec.block.last"},
                      {"dec.out_before_head", "dec.out_before_head"},
                      {"dec.logits_raw.prefill", "decoder.logits.prefill"}},
                     {"dec.block.0.out", "", "dec.block.2.out"},
                     "dec.out_before_head",
                     "dec.logits_raw.prefill",
                     "dec.inputs_embeds.with_audio",
                     "adaptor.out",
                     8,
                     "dec.token_embd.weight",
                     1.0f,
                     1e-6f});
  }
  return cases;
}

// Runs one family once and checks its files from the outside in: first which files exist, then
// their shapes, then the values that tie one stage to the next. A failed ASSERT ends this family
// only, and the calling loop moves on to the next.
void check_decoder(const DecoderCase& c) {
  // All cases write into the same folder, so files left by an earlier one would otherwise be
  // counted as this one's. It has to come before the run.
  clear_folder();
  Engine e(std::string("lm_dumps_") + c.name, c.keys, c.w);
  ASSERT_NE(e.session, nullptr);
  const transcribe_status st = e.run(tone(16000));
  // An answer cut off at its length limit is fine here: only the dumps matter, not the text.
  ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) << st;

  std::set<std::string> names = written("dec.");
  // Whether this file exists depends on how long the answer gets, so it is neither required nor
  // refused; erasing a name that is absent does nothing.
  names.erase("dec.logits_raw.gen8");
  std::set<std::string> want;
  for (const auto& [file, stage] : c.files) {
    want.insert(file);
    // A missing file is not opened here; the comparison of the two sets below reports it.
    if (names.count(file) != 0) {
      EXPECT_EQ(load_dump(file).stage, stage) << file;
    }
  }
  // Equality works both ways: a stage that was not written fails, and so does a file nobody
  // listed.
  EXPECT_EQ(names, want);

  // The final norm has one weight per hidden value, so its length gives the decoder's width.
  const int64_t H = static_cast<int64_t>(c.w.at("dec.output_norm.weight").data.size());
  const Dump before = load_dump(c.before_head), logits = load_dump(c.logits), injected = load_dump(c.injected);
  const int64_t T = before.rows();
  // For a dump without two dimensions `rows()` gives 1, so this also proves that there are rows to
  // walk and that each is H wide.
  ASSERT_EQ(before.shape, (std::vector<int64_t>{T, H}));
  ASSERT_EQ(injected.shape, before.shape);
  // With a single row, a dump of the last position alone would look the same as one of the whole
  // prompt.
  ASSERT_GT(T, 1);

  // The layers: every row of the prompt, no two alike; the last one is the final norm's input.
  std::vector<Dump> layers;
  for (const std::string& f : c.layers) {
    if (f.empty()) continue;
    layers.push_back(load_dump(f));
    ASSERT_EQ(layers.back().shape, before.shape) << f;
  }
  // Compares neighbours in the list, which catches one layer's tensor written under two names.
  for (size_t i = 1; i < layers.size(); ++i) EXPECT_NE(layers[i].v, layers[i - 1].v) << c.layers[i];
  const std::vector<float>& norm = c.w.at("dec.output_norm.weight").data;
  // The norm treats each row by itself, so the rows can be checked one at a time against the last
  // layer's output.
  for (int64_t r = 0; r < T; ++r)
    expect_close(before.row(r), rms_norm(layers.back().row(r), norm, c.eps), c.before_head);

  // The head reads the last prompt row.
  const std::vector<double> head = linear(before.row(T - 1), 1, c.w.at(c.head));
  std::vector<float> want_logits(head.begin(), head.end());
  for (float& x : want_logits) x *= c.logit_scale;
  // One dimension: the logits of one position, one value per row of the head matrix, not a table
  // over the prompt.
  ASSERT_EQ(logits.shape, (std::vector<int64_t>{static_cast<int64_t>(want_logits.size())}));
  expect_close(logits.v.data(), want_logits, c.logits);

  // The audio rows stand together, in order, somewhere inside the prompt.
  const Dump audio = load_dump(c.audio_rows);
  ASSERT_EQ(audio.width(), H);
  // Rounds up, as rows 0, step, 2 * step and so on are taken: 17 projector rows at step 8 give 16
  // / 8 + 1 = 3, namely rows 0, 8 and 16. The last one taken is therefore always inside the dump.
  // At step 1 every row counts.
  const int64_t n_audio = (audio.rows() - 1) / c.audio_step + 1;
  ASSERT_LT(n_audio, T);
  bool found = false;
  // Tries each place where the whole run of audio rows fits: with T = 10 and 3 audio rows, starts
  // 0 to 7. The values must be equal exactly, without a tolerance, because injection is expected
  // to copy the rows unchanged.
  for (int64_t at = 0; at + n_audio <= T && !found; ++at) {
    found = true;
    for (int64_t i = 0; i < n_audio && found; ++i)
      found = std::equal(audio.row(i * c.audio_step), audio.row(i * c.audio_step) + H, injected.row(at + i));
  }
  EXPECT_TRUE(found) << c.injected << " does not hold the rows of " << c.audio_rows;
}

TEST_F(Dumps, DecoderStagesHoldWhatTheyName) {
  for (const DecoderCase& c : decoder_cases()) {
    SCOPED_TRACE(c.name);
    check_decoder(c);
  }
}

// A spelled answer: `chain` starts with the prompt's last token.
struct SpelledCase {
  const char* name;
  std::function<void(gguf_context*)> keys;
  WeightMap w;
  // At least ten entries, as the check reads `chain[9]`.
  std::vector<int32_t> chain;
};

// The eighth step's logits choose the ninth token of the answer.
void check_gen8(const SpelledCase& c) {
  clear_folder();
  Engine e(std::string("lm_gen8_") + c.name, c.keys, c.w);
  ASSERT_NE(e.session, nullptr);
  // Stricter than the decoder check: a truncated answer fails, so the spelled chain has to come to
  // its end within the length limit.
  ASSERT_EQ(e.run(tone(16000)), TRANSCRIBE_STATUS_OK);
  const Dump gen8 = load_dump("dec.logits_raw.gen8");
  ASSERT_EQ(gen8.shape.size(), 1u);
  EXPECT_EQ(gen8.stage, "decoder.logits.gen8");
  // The position of the largest logit is the token id; among equal values the first wins.
  const auto best = std::max_element(gen8.v.begin(), gen8.v.end()) - gen8.v.begin();
  // The prefill chose chain[1], step k chose chain[k + 1].
  EXPECT_EQ(best, c.chain[9]);
}

TEST_F(Dumps, EighthStepLogitsChooseTheNinthToken) {
  using Case = SpelledCase;
  std::vector<Case> cases;
  {
    using namespace canary_qwen::test;
    Spec s;
    std::vector<int32_t> chain = {kNl};
    // Eleven tokens after the newline, from kFirstChar + 5 to kFirstChar + 15. The ninth of them,
    // `chain[9]`, is kFirstChar + 13.
    for (int32_t t = kFirstChar + 5; t < kFirstChar + 16; ++t) chain.push_back(t);
    std::map<int32_t, int32_t> next;
    // Each token points to its successor and the last one has no entry. The tokens must differ,
    // since a repeated one could keep only one successor.
    for (size_t i = 0; i + 1 < chain.size(); ++i) next[chain[i]] = chain[i + 1];
    WeightMap w = make_weights(s);
    // Changes the weights in place, so it has to run before they are moved into the case.
    spell(w, s, next);
    cases.push_back({"canary_qwen", keys(s), std::move(w), chain});
  }
  {
    using namespace funasr_nano::test;
    const Spec s = spelling_spec();
    std::vector<int32_t> chain = {'\n'};
    // Character codes serve as token ids: 'a' is `chain[1]`, so step 8 must choose `chain[9]`,
    // which is 'i'.
    for (int32_t t = 'a'; t <= 'k'; ++t) chain.push_back(t);
    std::map<int32_t, int32_t> next;
    for (size_t i = 0; i + 1 < chain.size(); ++i) next[chain[i]] = chain[i + 1];
    WeightMap w = make_weights(s);
    spell(w, s, next);
    cases.push_back({"funasr_nano", keys(s), std::move(w), chain});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    check_gen8(c);
  }
}

TEST_F(Dumps, FunAsrNanoEncoderAndAdaptorStages) {
  using namespace funasr_nano::test;
  Spec s;
  s.blocks = 4;  // three main layers: first, middle, last
  s.tp = 2;      // first and middle
  const WeightMap w = make_weights(s);
  Engine e("lm_dumps_funasr_enc", keys(s), w);
  ASSERT_NE(e.session, nullptr);
  const transcribe_status st = e.run(tone(16000));
  ASSERT_TRUE(st == TRANSCRIBE_STATUS_OK || st == TRANSCRIBE_STATUS_OUTPUT_TRUNCATED) << st;
  const std::map<std::string, std::string> files = {{"enc.embed.out", "encoder.embed.pos_added"},
                                                    {"enc.encoders0.0.out", "encoder.encoders0.0"},
                                                    {"enc.encoders.0.out", "encoder.encoders.0"},
                                                    {"enc.encoders.1.out", "encoder.encoders.mid"},
                                                    {"enc.encoders.2.out", "encoder.encoders.last"},
                                                    {"enc.after_norm.out", "encoder.after_norm"},
                                                    {"enc.tp_encoders.0.out", "encoder.tp_encoders.0"},
                                                    {"enc.tp_encoders.1.out", "encoder.tp_encoders.mid"},
                                                    {"enc.tp_norm.out", "encoder.tp_norm"},
                                                    {"adaptor.linear1.out", "adaptor.linear1"},
                                                    {"adaptor.linear2.out", "adaptor.linear2"},
                                                    {"adaptor.blocks.0.out", "adaptor.blocks.0"},
                                                    {"adaptor.out", "adaptor.out"}};
  // This family's audio side writes under two prefixes, so both sets are joined before the
  // comparison.
  std::set<std::string> names = written("enc."), want;
  for (const std::string& n : written("adaptor.")) names.insert(n);
  for (const auto& [file, stage] : files) {
    want.insert(file);
    if (names.count(file) != 0) {
      EXPECT_EQ(load_dump(file).stage, stage) << file;
    }
  }
  EXPECT_EQ(names, want);

  const Dump features = load_dump("frontend.fbank.lfr.cmvn.out");
  // The frontend sets the number of frames, and every encoder and adaptor stage listed above must
  // keep it, which lets the loop below compare the same row `t` across stages.
  const int64_t T = features.rows();
  ASSERT_EQ(features.width(), s.M * s.lfr_m);
  std::map<std::string, Dump> d;
  for (const auto& [file, stage] : files) {
    // Each file is read once here, not again for every row.
    d[file] = load_dump(file);
    ASSERT_EQ(d[file].rows(), T) << file;
  }
  for (int64_t t = 0; t < T; ++t) {
    // Returns a copy of the named weights; a name the model lacks throws from `at`.
    const auto& g = [&](const char* n) { return w.at(n).data; };
    constexpr double eps = 1e-12;
    // Each stage is recomputed from the dump of the stage before it, not from the reference's own
    // earlier result, so a mismatch points at one stage and errors do not add up.
    expect_close(d["enc.after_norm.out"].row(t),
                 layer_norm(d["enc.encoders.2.out"].row(t), 1, g("enc.after_norm.weight"), g("enc.after_norm.bias"),
                            eps),
                 "enc.after_norm.out");
    expect_close(d["enc.tp_norm.out"].row(t),
                 layer_norm(d["enc.tp_encoders.1.out"].row(t), 1, g("enc.tp_norm.weight"), g("enc.tp_norm.bias"), eps),
                 "enc.tp_norm.out");
    // Named vectors because `linear` takes the bias by address.
    const std::vector<float> b1 = g("adaptor.linear1.bias"), b2 = g("adaptor.linear2.bias");
    expect_close(d["adaptor.linear1.out"].row(t),
                 linear(d["enc.tp_norm.out"].row(t), 1, w.at("adaptor.linear1.weight"), &b1), "adaptor.linear1.out");
    // The first linear layer is dumped before its activation, so negative values are cut to zero
    // here before they enter the second: -0.5 becomes 0, while 0.5 stays.
    std::vector<float> relu(d["adaptor.linear1.out"].row(t), d["adaptor.linear1.out"].row(t) + s.P);
    for (float& x : relu) x = std::max(x, 0.0f);
    expect_close(d["adaptor.linear2.out"].row(t), linear(relu.data(), 1, w.at("adaptor.linear2.weight"), &b2),
                 "adaptor.linear2.out");
  }
  // No reference is computed for the adaptor's block; it only has to differ from its input, which
  // rules out the same tensor dumped twice.
  EXPECT_NE(d["adaptor.blocks.0.out"].v, d["adaptor.linear2.out"].v);
}

}  // namespace
}  // namespace transcribe
