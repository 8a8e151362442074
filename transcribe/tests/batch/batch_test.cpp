// Worker pool, feature packing, padding masks and the sequential batch loop.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <thread>

#include "blocks/batch.hpp"
#include "core/session.hpp"
#include "ggml-backend.h"
#include "ggml.h"

namespace {

// The tests run the batch helpers on tiny inputs whose values spell out their own place, so a
// misplaced element or a wrong slot start shows in one vector comparison. Worker-pool tests count
// threads and item runs. Packing tests compare host vectors, and the mask tests read a small
// tensor back from a real CPU backend. The last tests replace encoder and decoder with lambdas,
// and check what a session gathers in `batch_results` when utterances succeed, are truncated,
// abort or cannot be encoded.
std::string label(int i) {
  std::string s = "u";
  s += std::to_string(i);
  return s;
}

// Holds every item until `want` of them run at once, so the number of threads shows.
class Rendezvous {
 public:
  explicit Rendezvous(int want) : want_(want) {}
  bool arrive() {
    std::unique_lock<std::mutex> lock(m_);
    ids_.insert(std::this_thread::get_id());
    // The count never goes down, so once `want_` items have arrived, later ones pass straight
    // through. With `want_` 1 no arrival waits at all.
    if (++here_ >= want_) cv_.notify_all();
    // Waiting releases the mutex, which lets the other items in. The time limit turns a pool with
    // too few threads into a false answer, and so a failed expectation, instead of a test that
    // hangs.
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return here_ >= want_; });
  }
  std::set<std::thread::id> ids() {
    std::lock_guard<std::mutex> lock(m_);
    return ids_;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int want_;
  int here_ = 0;
  std::set<std::thread::id> ids_;
};

TEST(RunParallel, NothingToDo) {
  bool called = false;
  // The lambda answers true as well, so a stray call would not change the result; only `called`
  // gives it away. Zero and negative counts both succeed without running an item.
  EXPECT_TRUE(transcribe::run_parallel(0, 4, [&](int32_t) { return called = true; }));
  EXPECT_TRUE(transcribe::run_parallel(-3, 4, [&](int32_t) { return called = true; }));
  EXPECT_FALSE(called);
}

// The expected count is the smaller of items and requested threads: 3 items with 8 asked give 3. A
// request of 0 leaves the count to the machine, still capped by the 2 items. The rendezvous makes
// the count exact, because no item may finish until that many threads hold one.
TEST(RunParallel, ThreadCountIsCappedByItems) {
  struct Case {
    int32_t n, k;
    int threads;
  } cases[] = {
      {3, 8, 3},
      {2, 0, std::thread::hardware_concurrency() >= 2 ? 2 : 1},
      {4, 1, 1},
  };
  for (const auto& c : cases) {
    Rendezvous r(c.threads);
    // Plain ints are enough here, since each item writes only its own element.
    std::vector<int> hits(static_cast<size_t>(c.n), 0);
    EXPECT_TRUE(transcribe::run_parallel(c.n, c.k, [&](int32_t i) {
      ++hits[static_cast<size_t>(i)];
      return r.arrive();
    }));
    auto ids = r.ids();
    EXPECT_EQ(ids.size(), static_cast<size_t>(c.threads)) << c.n << "/" << c.k;
    // The caller's id among the ids means a run on n threads needs only n - 1 extra ones.
    EXPECT_TRUE(ids.count(std::this_thread::get_id())) << "the caller works too";
    for (int h : hits) EXPECT_EQ(h, 1);
  }
}

TEST(RunParallel, OneFailureFailsTheCallButEveryItemRuns) {
  // Item 6 fails by answering false, or by throwing on a worker thread.
  for (bool throws : {false, true}) {
    SCOPED_TRACE(throws ? "throws" : "returns false");
    // The elements are atomic so that an item run twice on different threads would still be
    // counted properly. A vector of atomics can be made at its full size but not grown, as atomics
    // can be neither copied nor moved.
    std::vector<std::atomic<int>> ran(10);
    EXPECT_FALSE(transcribe::run_parallel(10, 3, [&](int32_t i) {
      ran[static_cast<size_t>(i)]++;
      // An exception that leaves a `std::thread` function ends the process, so the pool has to
      // catch it and turn it into the false result. Items 7 to 9 must run in either case.
      if (i == 6 && throws) throw std::bad_alloc();
      return i != 6;
    }));
    for (auto& r : ran) EXPECT_EQ(r.load(), 1);
  }
}

TEST(PackFeatureBatch, PadsEachUtteranceWithZeros) {
  // Utterance b, channel c, frame t holds 100*b + 10*c + t.
  std::vector<std::vector<float>> feats(3);
  std::vector<int32_t> frames = {3, 5, 0};
  for (size_t b = 0; b < 3; ++b)
    for (int c = 0; c < 2; ++c)
      for (int t = 0; t < frames[b]; ++t) feats[b].push_back(static_cast<float>(100 * b + 10 * c + t));
  // The old element shows that packing replaces the contents of `out` instead of appending to
  // them.
  std::vector<float> out = {42.0f};
  transcribe::pack_feature_batch(out, feats, frames, 2, 5);
  // 3 utterances x 2 channels x 5 frames. Padding closes each channel row, not the whole
  // utterance: utterance 0 has 3 frames, so two zeros follow 0, 1, 2 before channel 1 starts at
  // 10.
  ASSERT_EQ(out.size(), 30u);
  std::vector<float> expected = {
      0,   1,   2,   0,   0,   10,  11,  12,  0,   0,    // utterance 0
      100, 101, 102, 103, 104, 110, 111, 112, 113, 114,  // utterance 1
      0,   0,   0,   0,   0,   0,   0,   0,   0,   0,    // utterance 2, no frames
  };
  EXPECT_EQ(out, expected);

  // Zero channels leave nothing to store, and the 30 values of the call before must go.
  transcribe::pack_feature_batch(out, feats, frames, 0, 5);
  EXPECT_TRUE(out.empty());
}

// Features made per utterance: the longest sets T_max, a shorter one marks the
// batch ragged, frame-major packing pads each slot with zeros, and a missing or
// empty input (or a maker that gives no frames) fails the whole batch.
TEST(BatchFeaturesTest, MakesPacksAndFails) {
  const float a[4] = {}, b[2] = {};
  const float* pcm[2] = {a, b};
  const int32_t n_samples[2] = {4, 2};
  // The maker appends rows of width 2 and returns the number of frames, not of values: utterance 0
  // gives 3 frames as 10 to 15, utterance 1 gives one frame as 20, 21.
  auto make = [](int32_t i, std::vector<float>& rows) {
    const int32_t T = i == 0 ? 3 : 1;
    for (int32_t t = 0; t < 2 * T; ++t) rows.push_back(static_cast<float>(10 * (i + 1) + t));
    return T;
  };
  transcribe::BatchFeatures f;
  ASSERT_TRUE(transcribe::make_batch_features(pcm, n_samples, 2, 2, make, f));
  EXPECT_EQ(f.frames, (std::vector<int32_t>{3, 1}));
  EXPECT_EQ(f.T_max, 3);
  EXPECT_TRUE(f.ragged);
  std::vector<float> out;
  transcribe::pack_frame_major(out, f, 2);
  // Each slot holds T_max x width = 6 values, so utterance 1 gets four zeros after its only frame.
  EXPECT_EQ(out, (std::vector<float>{10, 11, 12, 13, 14, 15, 20, 21, 0, 0, 0, 0}));

  const int32_t same[2] = {4, 4};
  // `f` still says ragged from the call before, so this also checks that the flag is worked out
  // anew. The comma expression sizes the rows and then returns one frame for both utterances.
  ASSERT_TRUE(transcribe::make_batch_features(
      pcm, same, 2, 1, [](int32_t, std::vector<float>& rows) { return rows.resize(2), 1; }, f));
  EXPECT_FALSE(f.ragged);

  const int32_t empty[2] = {4, 0};
  EXPECT_FALSE(transcribe::make_batch_features(pcm, empty, 2, 2, make, f));
  const float* missing[2] = {a, nullptr};
  EXPECT_FALSE(transcribe::make_batch_features(missing, n_samples, 2, 2, make, f));
  EXPECT_FALSE(transcribe::make_batch_features(
      pcm, n_samples, 2, 2, [](int32_t i, std::vector<float>&) { return i == 0 ? 1 : 0; }, f));
}

// Holds one F32 tensor of 4 frames by 3 utterances in CPU backend memory, so that the masks are
// written and read through the backend's own copy calls.
class MaskTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ggml_backend_load_all_from_path(YORL_BIN_DIR);
    cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    ASSERT_NE(cpu, nullptr);
    // The last field tells ggml not to allocate data: the context holds only tensor headers, and
    // the values live in the backend buffer made below.
    ggml_init_params p{ggml_tensor_overhead() * 2, nullptr, true};
    ctx = ggml_init(p);
    mask = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 4, 3);
    buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  }
  void TearDown() override {
    // Released in the reverse of the order in which they were made, the backend last.
    ggml_backend_buffer_free(buf);
    ggml_free(ctx);
    ggml_backend_free(cpu);
  }
  std::vector<float> read() {
    std::vector<float> v(12);
    ggml_backend_tensor_get(mask, v.data(), 0, v.size() * sizeof(float));
    return v;
  }

  ggml_backend_t cpu = nullptr;
  ggml_context* ctx = nullptr;
  ggml_tensor* mask = nullptr;
  ggml_backend_buffer_t buf = nullptr;
};

TEST_F(MaskTest, PaddingAndValidMasks) {
  // The padding value is pinned down to its bits, so a slightly different large negative number
  // would fail here. `memcpy` reads the bits without breaking the aliasing rules.
  const float h = -1e30f;
  uint32_t bits;
  std::memcpy(&bits, &h, 4);
  EXPECT_EQ(bits, 0xF149F2CAu);

  transcribe::graph::upload_padding_mask(mask, {2, 4, 0}, 4, 3);
  // Lengths 2, 4 and 0 cover a part-filled, a full and an empty row. Frames inside the length get
  // 0, which changes nothing when added to attention scores; the rest get `h`.
  EXPECT_EQ(read(), (std::vector<float>{0, 0, h, h, 0, 0, 0, 0, h, h, h, h}));
  // The same tensor is written again with the opposite sense, 1 for a real frame and 0 for
  // padding, so values left over from the first mask would show.
  transcribe::graph::upload_valid_mask(mask, {2, 4, 0}, 4, 3);
  EXPECT_EQ(read(), (std::vector<float>{1, 1, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0}));
  transcribe::graph::upload_padding_mask(nullptr, {1}, 4, 1);  // nothing to do
}

struct Session : transcribe_session {};

TEST(RunBatchSequential, OneResultPerUtteranceWithSharedTimes) {
  Session s;
  s.batch_results.push_back({});  // the caller clears before a batch, the loop does not
  const float data[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  std::vector<float> seen;
  // Four utterances of 2 samples each, so the callback's pointers start at 0, 2, 4 and 6. The
  // totals 21 and 10 are the encoder and mel times of the whole batch, shared out by integer
  // division.
  transcribe_status st = transcribe::run_batch_sequential(&s, 4, data, 2, 21, 10, [&](int32_t i, const float* x) {
    EXPECT_FALSE(s.has_result) << "each utterance starts from a cleared result";
    seen.push_back(x[0]);
    s.full_text = label(i);
    s.has_result = true;
    s.decode_us = 100 + i;
    // A truncated utterance keeps its status in its own result and does not fail the batch.
    return i == 2 ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK;
  });
  EXPECT_EQ(st, TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(seen, (std::vector<float>{0, 2, 4, 6}));
  // The entry pushed before the call plus four new ones, which is why the checks below index with
  // i + 1.
  ASSERT_EQ(s.batch_results.size(), 5u);
  for (int i = 0; i < 4; ++i) {
    const auto& r = s.batch_results[static_cast<size_t>(i) + 1];
    EXPECT_EQ(r.full_text, label(i));
    EXPECT_EQ(r.status, i == 2 ? TRANSCRIBE_STATUS_OUTPUT_TRUNCATED : TRANSCRIBE_STATUS_OK);
    EXPECT_EQ(r.mel_us, 2);     // 10 / 4
    EXPECT_EQ(r.encode_us, 5);  // 21 / 4
    EXPECT_EQ(r.decode_us, 100 + i);
  }
  // An empty batch succeeds and adds no result.
  EXPECT_EQ(transcribe::run_batch_sequential(&s, 0, data, 2, 0, 0, [](int32_t, const float*) {
              return TRANSCRIBE_STATUS_OK;
            }),
            TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(s.batch_results.size(), 5u);
}

TEST(RunBatchSequential, AbortStopsBeforeTheNextUtterance) {
  Session s;
  // A lambda without captures can become a plain function pointer, and it can still reach a
  // static. The counter is set by hand because a static outlives one run of the test.
  static int polls;
  polls = 0;
  // The first poll comes before utterance 0 and the second before utterance 1, so one utterance
  // runs and its result is kept.
  s.abort_callback = [](void*) { return ++polls == 2; };
  const float data[2] = {};
  int calls = 0;
  EXPECT_EQ(transcribe::run_batch_sequential(&s, 3, data, 0, 0, 0,
                                             [&](int32_t, const float*) {
                                               ++calls;
                                               return TRANSCRIBE_STATUS_OK;
                                             }),
            TRANSCRIBE_STATUS_ABORTED);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(s.batch_results.size(), 1u);
  EXPECT_TRUE(s.was_aborted);
}

// The encoded-batch entry: each decode sees its own slot of the encoder's
// rows with its valid count; a failed encode answers its status with no
// result; an utterance without features sends the batch to the single run.
TEST(RunEncodedBatch, DecodesEachSlotOrFallsBack) {
  const float a[2] = {}, b[2] = {};
  const float* pcm[2] = {a, b};
  const int32_t n_samples[2] = {2, 2};
  static int singles;
  singles = 0;
  auto single = [](transcribe_session*, const float*, int32_t, const transcribe_run_params*) {
    ++singles;
    return TRANSCRIBE_STATUS_OK;
  };
  auto frames = [](int32_t i, std::vector<float>& rows) { return rows.resize(1), i + 1; };
  // Declared outside the encoder lambda because `out.data` only points at these values, which
  // decoding reads after the lambda has returned.
  const std::vector<float> enc = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  auto encode = [&](const transcribe::BatchFeatures& f, transcribe::EncodedBatch& out) {
    out.data = enc.data();
    out.rows = 3;
    out.width = 2;
    // The valid counts are 2 and 3, from frame counts 1 and 2. A slot is 3 rows x 2 wide = 6
    // values, so slot 1 starts at 6 even though slot 0 has only 2 valid rows, and 4 and 5 are
    // never seen.
    out.valid = {f.frames[0] + 1, f.frames[1] + 1};
    return TRANSCRIBE_STATUS_OK;
  };
  std::vector<std::vector<float>> seen;
  auto decode = [&](int32_t, const float* rows, int32_t valid, int32_t width) {
    seen.emplace_back(rows, rows + static_cast<ptrdiff_t>(valid) * width);
    return TRANSCRIBE_STATUS_OK;
  };

  Session s;
  ASSERT_EQ(transcribe::run_encoded_batch(s, pcm, n_samples, 2, nullptr, single, 1, frames, encode, decode),
            TRANSCRIBE_STATUS_OK);
  EXPECT_EQ(seen, (std::vector<std::vector<float>>{{0, 1, 2, 3}, {6, 7, 8, 9, 10, 11}}));
  EXPECT_EQ(s.batch_results.size(), 2u);
  EXPECT_EQ(singles, 0);

  Session failed;
  auto no_encode = [](const transcribe::BatchFeatures&, transcribe::EncodedBatch&) {
    return TRANSCRIBE_STATUS_OUT_OF_MEMORY;
  };
  // A failed encode is final: the batch is not retried utterance by utterance, which the count of
  // `singles` further down confirms.
  EXPECT_EQ(transcribe::run_encoded_batch(failed, pcm, n_samples, 2, nullptr, single, 1, frames, no_encode, decode),
            TRANSCRIBE_STATUS_OUT_OF_MEMORY);
  EXPECT_TRUE(failed.batch_results.empty());

  Session fallback;
  // The second utterance yields no frames, so no feature batch can be made. `no_encode` would
  // answer out of memory if it were called, so the OK status shows that encoding was skipped.
  auto none = [](int32_t i, std::vector<float>&) { return i == 0 ? 1 : 0; };
  EXPECT_EQ(transcribe::run_encoded_batch(fallback, pcm, n_samples, 2, nullptr, single, 1, none, no_encode, decode),
            TRANSCRIBE_STATUS_OK);
  // `singles` and `seen` carry on from the calls above: two single runs in all, both from this
  // fallback, and no decode since the first batch.
  EXPECT_EQ(singles, 2);
  EXPECT_EQ(fallback.batch_results.size(), 2u);
  EXPECT_EQ(seen.size(), 2u);
}

}  // namespace
