// With tensor dumps on (for the whole process: the folder is read once), the
// Sortformer diariser and streamed real-time Voxtral write each stage under
// its own name, in the layout its description declares.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <vector>

#include "sortformer/model.hpp"
#include "support/block_refs.hpp"
#include "support/dump_files.hpp"
#include "support/sortformer_tiny.hpp"
#include "support/voxtral_realtime_tiny.hpp"
#include "voxtral_realtime/model.hpp"

namespace transcribe {
namespace {

namespace fs = std::filesystem;

using dumps_test::folder;

// One dump: its values and the shape its description declares (outermost first).
struct Dump {
  std::vector<float> data;
  std::vector<int64_t> shape;
  // Row-major offset built one dimension at a time: with shape {13, 4}, index {2, 3} gives 2 and
  // then 2 * 4 + 3 = 11. Callers pass one index per dimension, outermost first, each within its
  // extent.
  int64_t at(std::initializer_list<int64_t> index) const {
    int64_t i = 0, d = 0;
    for (int64_t v : index) i = i * shape[static_cast<size_t>(d++)] + v;
    return i;
  }
};

class Dumps : public dumps_test::Dumps {
 protected:
  static std::vector<std::string> names() {
    const std::set<std::string> all = dumps_test::written();
    return {all.begin(), all.end()};
  }
  // Fails the test when the files are missing or the declared shape does not cover the values.
  static Dump read(const std::string& name) {
    // This function returns a value, so it has to use EXPECT, which records the failure and
    // carries on. GoogleTest's ASSERT macros need a void function.
    EXPECT_TRUE(fs::exists(fs::path(folder()) / (name + ".json"))) << name << " was not written";
    dumps_test::DumpFile f = dumps_test::read_file(name);
    Dump d{std::move(f.values), std::move(f.shape)};
    // An empty shape would leave the product at 1, so it skips the size check. The tests compare
    // the shape themselves.
    if (d.shape.empty()) return d;
    int64_t product = 1;
    for (int64_t v : d.shape) product *= v;
    EXPECT_FALSE(d.data.empty()) << name;
    EXPECT_EQ(product, static_cast<int64_t>(d.data.size())) << name;
    return d;
  }
};

using sortformer::test::Spec;
using sortformer::test::WeightMap;

// Owns a model and one session on it. Either pointer stays null when its step fails, so a test
// must check session before it calls run.
struct Diariser {
  WeightMap w;
  transcribe_model* model = nullptr;
  transcribe_session* session = nullptr;
  // A constructor cannot use ASSERT, so failures are only recorded here, and the null session is
  // what tells the test to stop.
  explicit Diariser(const Spec& s) {
    sortformer::test::add_weights(w, s);
    const std::string path = parakeet::test::temp_path("dump_sortformer.gguf");
    EXPECT_TRUE(sortformer::test::write_gguf(path, s, w));
    cohere::test::load_backends();
    EXPECT_EQ(transcribe_model_load_file(path.c_str(), nullptr, &model), TRANSCRIBE_STATUS_OK);
    // Removed whether or not the load worked, so that a failed load leaves no file behind.
    fs::remove(path);
    if (model == nullptr) return;
    transcribe_session_params sp;
    transcribe_session_params_init(&sp);
    sp.n_threads = 2;
    EXPECT_EQ(transcribe_session_init(model, &sp, &session), TRANSCRIBE_STATUS_OK);
  }
  // The session was created from the model, so it is freed first.
  ~Diariser() {
    transcribe_session_free(session);
    transcribe_model_free(model);
  }
  // The generator restarts from the same seed on each call, so equal n gives equal samples and a
  // failure can be repeated.
  transcribe_status run(int32_t n) {
    std::vector<float> pcm(static_cast<size_t>(n));
    parakeet::test::Lcg rng{17};
    for (float& v : pcm) v = 0.2f * static_cast<float>(rng.next());
    return transcribe_run(session, pcm.data(), n, nullptr);
  }
  // W x + b over the rows of x, W stored [in, out] in ggml order.
  std::vector<float> linear(const std::string& name, const std::vector<float>& x, int64_t in) const {
    const std::vector<float>& W = w.at(name + ".weight").data;
    const std::vector<float>& b = w.at(name + ".bias").data;
    // The row count comes from x.size() / in, so x must hold whole rows. The reference works in
    // doubles and is narrowed to float only on return.
    const std::vector<double> y = block_ref::linear(x.data(), x.size() / in, in, W.data(), b.data(), b.size());
    return {y.begin(), y.end()};
  }
};

// The size check comes first because the loop indexes both vectors by got's length. A failed
// ASSERT leaves only this helper; the calling test goes on.
void expect_near(const std::vector<float>& got, const std::vector<float>& want, float tol, const char* what) {
  ASSERT_EQ(got.size(), want.size()) << what;
  for (size_t i = 0; i < got.size(); ++i) ASSERT_NEAR(got[i], want[i], tol) << what << " at " << i;
}

std::vector<float> relu(std::vector<float> v) {
  for (float& x : v) x = std::max(x, 0.0f);
  return v;
}

// The whole input in one graph: every stage holds what its name says, and
// when the input fits one chunk the streamed probabilities are the same.
TEST_F(Dumps, SortformerOfflineForwardDumpsEachStage) {
  Spec s;
  s.chunk_len = 64;  // 13 encoder frames: one chunk, no context, no cache
  Diariser d(s);
  ASSERT_NE(d.session, nullptr);
  setenv("TRANSCRIBE_SORTFORMER_OFFLINE_DUMP", "", 1);
  const transcribe_status st = d.run(16000);
  // Cleared before the status is checked: a failing ASSERT returns at once and would leave the
  // variable set for later tests in this process.
  unsetenv("TRANSCRIBE_SORTFORMER_OFFLINE_DUMP");
  ASSERT_EQ(st, TRANSCRIBE_STATUS_OK);

  const Dump mel = read("enc.mel.in");
  const auto& features = static_cast<const sortformer::SortformerSession*>(d.session)->features;
  // Mel bins are outermost here, and 16000 samples make 100 frames, or 160 samples a frame. The
  // encoder stages below have time outermost instead.
  EXPECT_EQ(mel.shape, (std::vector<int64_t>{s.M, 100}));
  // Zero tolerance: the dump must hold exactly the features the session kept.
  expect_near(mel.data, features, 0.0f, "enc.mel.in");

  const Dump enc = read("enc.fastconformer.out"), proj = read("enc.encoder_proj.out");
  const Dump tf = read("enc.transformer.out"), preds = read("diar.preds_offline");
  EXPECT_EQ(enc.shape, (std::vector<int64_t>{13, s.D}));
  EXPECT_EQ(proj.shape, (std::vector<int64_t>{13, s.H}));
  EXPECT_EQ(tf.shape, (std::vector<int64_t>{13, s.H}));
  EXPECT_EQ(preds.shape, (std::vector<int64_t>{13, s.S}));
  // Recomputing the projection from the dumped encoder output ties the two names to their stages.
  // A dump taken at the wrong point would fail here even with the right shape.
  expect_near(proj.data, d.linear("diar.encoder_proj", enc.data, s.D), 1e-4f, "enc.encoder_proj.out");
  // The head is replayed from the dumped transformer output as relu, fc1, relu, single_spk_head,
  // followed by a sigmoid for each speaker.
  std::vector<float> head = d.linear("diar.single_spk_head", relu(d.linear("diar.fc1", relu(tf.data), s.H)), s.H);
  for (float& v : head) v = 1.0f / (1.0f + std::exp(-v));
  expect_near(preds.data, head, 1e-5f, "diar.preds_offline");

  const Dump streamed = read("diar.probs");
  EXPECT_EQ(streamed.shape, preds.shape);
  expect_near(streamed.data, preds.data, 1e-4f, "diar.probs against diar.preds_offline");
}

// Each compression writes its four arrays under "compress.NNN." and no other
// prefix; every kept slot carries its old row's probabilities.
TEST_F(Dumps, SortformerCompressionDumpsTheCacheItKeeps) {
  Spec s;
  // A second of audio gave 13 encoder frames in the test above, so three seconds overfill 12 slots
  // and force compressions.
  s.spkcache_len = 12;
  Diariser d(s);
  ASSERT_NE(d.session, nullptr);
  setenv("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP", "1", 1);
  const transcribe_status st = d.run(48000);
  unsetenv("TRANSCRIBE_SORTFORMER_COMPRESS_DUMP");
  ASSERT_EQ(st, TRANSCRIBE_STATUS_OK);
  const int32_t n = static_cast<const sortformer::SortformerSession*>(d.session)->state.compressions;
  // With no compressions the loop below would check nothing and the test would pass.
  ASSERT_GT(n, 0);
  // rfind with position 0 can match only at the start, so this is a prefix test.
  for (const std::string& name : names()) EXPECT_TRUE(name == "diar.probs" || name.rfind("compress.", 0) == 0) << name;
  const int64_t C = s.spkcache_len, S = s.S;
  for (int32_t k = 0; k < n; ++k) {
    char prefix[32];
    // The counter is padded to three digits, so k = 7 gives "compress.007.".
    std::snprintf(prefix, sizeof prefix, "compress.%03d.", k);
    SCOPED_TRACE(prefix);
    const Dump in = read(std::string(prefix) + "input_preds"), idx = read(std::string(prefix) + "frame_idx");
    const Dump off = read(std::string(prefix) + "is_disabled"), out = read(std::string(prefix) + "spkcache_preds");
    ASSERT_EQ(in.shape.size(), 2u);
    // A compression has work to do only when more rows come in than the cache can keep.
    EXPECT_GT(in.shape[0], C);
    EXPECT_EQ(in.shape[1], S);
    EXPECT_EQ(idx.shape, (std::vector<int64_t>{C}));
    EXPECT_EQ(off.shape, (std::vector<int64_t>{C}));
    ASSERT_EQ(out.shape, (std::vector<int64_t>{C, S}));
    for (int64_t j = 0; j < C; ++j) {
      // The dump stores row numbers as floats, so they are cast back before use as an index.
      const auto f = static_cast<int64_t>(idx.data[static_cast<size_t>(j)]);
      ASSERT_LT(f, in.shape[0]);
      for (int64_t sp = 0; sp < S; ++sp) {
        const bool disabled = off.data[static_cast<size_t>(j)] != 0.0f;
        // A disabled slot must hold zeros for each speaker, whatever row its index names. The
        // others are compared exactly, because their values are copied rather than recomputed.
        const float want = disabled ? 0.0f : in.data[static_cast<size_t>(in.at({f, sp}))];
        EXPECT_EQ(out.data[static_cast<size_t>(out.at({j, sp}))], want) << "slot " << j;
      }
    }
  }
}

// The streamed projector rows are dumped as the offline run's graph tensor:
// rows of decoder width, the same values.
TEST_F(Dumps, RealtimeStreamedProjectionHasTheOfflineLayout) {
  using namespace voxtral_realtime::test;
  Engine e("stream_dumps_rt", keys(), make_weights(8));
  ASSERT_NE(e.session, nullptr);
  const std::vector<float> pcm = tone(16000, 523.0);
  ASSERT_EQ(e.run(pcm), TRANSCRIBE_STATUS_OK);
  const Dump offline = read("proj.out");
  ASSERT_EQ(offline.shape.size(), 2u);
  ASSERT_EQ(offline.shape[1], Hd);
  // Both runs write the same name. With the offline values gone, the second read cannot compare
  // the offline run with itself.
  fs::remove(fs::path(folder()) / "proj.out.f32");
  ASSERT_EQ(transcribe_stream_begin(e.session, nullptr, nullptr), TRANSCRIBE_STATUS_OK);
  // Each feed passes 4000 samples, so the length must be a multiple of that; 16000 samples make
  // four feeds.
  for (size_t at = 0; at < pcm.size(); at += 4000)
    ASSERT_EQ(transcribe_stream_feed(e.session, pcm.data() + at, 4000, nullptr), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(transcribe_stream_finalize(e.session, nullptr), TRANSCRIBE_STATUS_OK);
  const Dump streamed = read("proj.out");
  const int32_t rows = static_cast<const voxtral_realtime::Session*>(e.session)->stream.rows_produced;
  EXPECT_EQ(streamed.shape, (std::vector<int64_t>{rows, Hd}));
  // The two runs may differ in row count, so only the shared leading rows are compared, and there
  // must be at least one.
  const int64_t common = std::min<int64_t>(rows, offline.shape[0]);
  ASSERT_GT(common, 0);
  for (int64_t r = 0; r < common; ++r)
    for (int64_t c = 0; c < Hd; ++c)
      ASSERT_NEAR(streamed.data[static_cast<size_t>(streamed.at({r, c}))],
                  offline.data[static_cast<size_t>(offline.at({r, c}))], 1e-4f)
          << "row " << r << " column " << c;
}

}  // namespace
}  // namespace transcribe
