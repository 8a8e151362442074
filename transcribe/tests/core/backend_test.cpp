// Backend selection, device starts, teardown guards, switches and threads.
#include <gtest/gtest.h>

#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "core/backend.hpp"
#include "core/thread_choice.hpp"
#include "core/thread_pool.hpp"
#include "core/trial_compute.hpp"
#include "support/capi.hpp"
#include "support/spin_load.hpp"

namespace bk = transcribe::backend;

namespace {

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value removes the variable for the scope, so a test can also check the unset case. The
  // destructor then puts back what was there before.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because the pointer from getenv may stop being
    // valid once the environment is modified.
    if (const char* old = std::getenv(name)) old_ = old, had_ = true;
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_, old_.c_str(), 1);
    else unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the callers here pass string
  // literals.
  const char* name_;
  std::string old_;
  // Tells a variable that was set from one that was absent, so that the destructor restores the
  // first and removes the second.
  bool had_ = false;
};

class Backends : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, since the device registry has to be filled
  // before cpu_device or a selection can find anything.
  static void SetUpTestSuite() { ggml_backend_load_all_from_path(YORL_BIN_DIR); }
  // Walks the registry in order and returns the first device of CPU type, or null when there is
  // none, so tests that need a real handle assert on it.
  ggml_backend_dev_t cpu_device() {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i)
      if (ggml_backend_dev_type(ggml_backend_dev_get(i)) == GGML_BACKEND_DEVICE_TYPE_CPU) return ggml_backend_dev_get(i);
    return nullptr;
  }
  // gtest builds a new fixture for each test, so each one starts with its own capture. Within a
  // test the lines pile up until they are cleared.
  txtest::LogCapture log;
};

TEST_F(Backends, KindsAndNames) {
  EXPECT_EQ(bk::device_kind(cpu_device()), 1);
  EXPECT_EQ(bk::device_kind(nullptr), 0);
  // These are kind numbers, which differ from request numbers: kind 4 is cuda, while a request for
  // cuda is 5 in the tests below. The values 9 and -1 lie just outside the known range on either
  // side and fall back to "unknown".
  const std::pair<int32_t, const char*> names[] = {{0, "unknown"}, {1, "cpu"},  {2, "metal"}, {3, "vulkan"},
                                                   {4, "cuda"},    {5, "rocm"}, {6, "sycl"},  {7, "accel"},
                                                   {8, "gpu"},     {9, "unknown"}, {-1, "unknown"}};
  for (auto [k, n] : names) EXPECT_STREQ(bk::kind_name(k), n) << k;
}

TEST_F(Backends, SelectionWithoutDevice) {
  // On this machine only the CPU exists, so every CPU-capable request lands there.
  for (uint32_t request : {0u, 1u, 4u}) {
    bk::BackendSelection sel;
    ASSERT_EQ(bk::select_model_backend(request, nullptr, "fam", sel), TRANSCRIBE_STATUS_OK) << request;
    EXPECT_EQ(sel.request, request);
    EXPECT_EQ(sel.primary_kind, 1);
    ASSERT_FALSE(sel.backends.empty());
    EXPECT_EQ(sel.backends.back(), sel.primary);  // CPU last
    // Releasing also empties the list, so a released selection holds no stale backend handles.
    bk::release_selection(sel);
    EXPECT_TRUE(sel.backends.empty());
  }
  // The log is read after the loop because the lines of all three requests gather in it; the two
  // messages come from different requests.
  EXPECT_TRUE(log.contains("fam: using cpu backend (strict)"));
  EXPECT_TRUE(log.contains("fam: using cpu backend (with accel)"));

  const std::pair<uint32_t, const char*> missing[] = {
      {2, "metal"}, {3, "vulkan"}, {5, "cuda"}, {6, "rocm"}};
  for (auto [request, kind] : missing) {
    bk::BackendSelection sel;
    // A request for one particular kind fails when that kind is absent; it does not fall back to
    // the CPU, and primary stays null.
    EXPECT_EQ(bk::select_model_backend(request, nullptr, "fam", sel), TRANSCRIBE_STATUS_BACKEND_ERROR);
    EXPECT_EQ(sel.primary, nullptr);
    EXPECT_TRUE(log.contains(std::string("fam: ") + kind + " backend requested but not available")) << kind;
  }
  bk::BackendSelection sel;
  // An unknown request number is an invalid argument, unlike a known kind that is absent, which is
  // a backend error. The rejected 7 does not end up in sel.request.
  EXPECT_EQ(bk::select_model_backend(7, nullptr, "fam", sel), TRANSCRIBE_STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(sel.request, 0u);
  EXPECT_TRUE(log.contains("fam: invalid transcribe_backend_request value 7"));
}

TEST_F(Backends, SelectionWithDevice) {
  ggml_backend_dev_t cpu = cpu_device();
  ASSERT_NE(cpu, nullptr);
  // The same three requests as without a device, now with the CPU handle passed in: each accepts
  // it, and the CPU is again both primary and last in the list.
  for (uint32_t request : {0u, 1u, 4u}) {
    bk::BackendSelection sel;
    ASSERT_EQ(bk::select_model_backend(request, cpu, "fam", sel), TRANSCRIBE_STATUS_OK) << request;
    EXPECT_EQ(sel.primary_kind, 1);
    EXPECT_EQ(sel.backends.back(), sel.primary);
    bk::release_selection(sel);
  }
  EXPECT_TRUE(log.contains("fam: using selected cpu device: "));

  struct Case {
    uint32_t request;
    ggml_backend_dev_t dev;
    transcribe_status want;
    const char* message;
  };
  // Its address serves as a handle that no registered device has. There is no device object behind
  // it, so the handle has to be compared with the registry before anything is read through it.
  int not_a_device = 0;
  const Case cases[] = {
      {5, cpu, TRANSCRIBE_STATUS_INVALID_ARGUMENT, "fam: selected cpu device does not match requested cuda backend"},
      {2, cpu, TRANSCRIBE_STATUS_INVALID_ARGUMENT, "fam: selected cpu device does not match requested metal backend"},
      {9, cpu, TRANSCRIBE_STATUS_INVALID_ARGUMENT, "fam: invalid transcribe_backend_request value 9"},
      {0, reinterpret_cast<ggml_backend_dev_t>(&not_a_device), TRANSCRIBE_STATUS_INVALID_ARGUMENT,
       "fam: device handle is not registered with this runtime"},
  };
  for (const Case& c : cases) {
    // Cleared for each case, so that a message left by an earlier one cannot satisfy the check.
    log.lines.clear();
    bk::BackendSelection sel;
    EXPECT_EQ(bk::select_model_backend(c.request, c.dev, "fam", sel), c.want) << c.message;
    EXPECT_TRUE(log.contains(c.message)) << c.message;
    EXPECT_TRUE(sel.backends.empty());
  }
}

TEST_F(Backends, FailingDeviceStartIsSkipped) {
  // Set for the rest of the test. With it in place the start of the CPU device throws, and
  // init_device has to turn that into a null result and a log line.
  ScopedEnv env("TRANSCRIBE_TEST_DEV_INIT_THROW", "*");
  ggml_backend_dev_t cpu = cpu_device();
  EXPECT_EQ(bk::init_device(cpu, "fam"), nullptr);
  // The text begins at the quote that closes the device name, because the name differs between
  // machines.
  EXPECT_TRUE(log.contains("\" init threw: TRANSCRIBE_TEST_DEV_INIT_THROW fault injection - skipping it"));
  bk::BackendSelection sel;
  // With a handle given, a failed start is final: the selection reports an error and tries no
  // other device.
  EXPECT_EQ(bk::select_model_backend(1, cpu, "fam", sel), TRANSCRIBE_STATUS_BACKEND_ERROR);
  EXPECT_TRUE(log.contains("fam: failed to initialize selected device "));
  // Without a device handle the CPU starts by type and is not affected.
  EXPECT_EQ(bk::select_model_backend(0, nullptr, "fam", sel), TRANSCRIBE_STATUS_OK);
  bk::release_selection(sel);
}

TEST_F(Backends, SessionBackendsAreOwnInstancesOfTheModelsDevices) {
  bk::BackendSelection model;
  ASSERT_EQ(bk::select_model_backend(0, nullptr, "fam", model), TRANSCRIBE_STATUS_OK);
  bk::BackendSelection a, b;
  ASSERT_EQ(bk::start_session_backends(model, "fam", a), TRANSCRIBE_STATUS_OK);
  ASSERT_EQ(bk::start_session_backends(model, "fam", b), TRANSCRIBE_STATUS_OK);
  // Both sessions must mirror the model index by index: the same number of backends on the same
  // devices in the same order, but each a separate instance.
  for (const bk::BackendSelection* s : {&a, &b}) {
    ASSERT_EQ(s->backends.size(), model.backends.size());
    EXPECT_EQ(s->primary_kind, model.primary_kind);
    for (size_t i = 0; i < model.backends.size(); ++i) {
      EXPECT_NE(s->backends[i], model.backends[i]);
      EXPECT_EQ(ggml_backend_get_device(s->backends[i]), ggml_backend_get_device(model.backends[i]));
      // Compares positions: the session's primary has to sit at the same index as the model's
      // primary.
      EXPECT_EQ(s->backends[i] == s->primary, model.backends[i] == model.primary);
    }
  }
  EXPECT_NE(a.primary, b.primary);
  bk::release_selection(a);
  bk::release_selection(b);

  // A device that no longer starts fails the session with nothing left behind.
  ScopedEnv env("TRANSCRIBE_TEST_DEV_INIT_THROW", "*");
  // The fault is switched on only now, after the model and both sessions have started. The
  // selection a was released above and is used again, so its empty list and null primary show that
  // the failed start left nothing in it.
  EXPECT_EQ(bk::start_session_backends(model, "fam", a), TRANSCRIBE_STATUS_BACKEND_ERROR);
  EXPECT_TRUE(log.contains("fam: failed to start a session backend on "));
  EXPECT_TRUE(a.backends.empty());
  EXPECT_EQ(a.primary, nullptr);
  // The model goes last, because each session start reads its backends to learn which devices to
  // use.
  bk::release_selection(model);
}

TEST_F(Backends, ThreadPoolServesTheCpuBackendsGraphs) {
  bk::BackendSelection sel;
  ASSERT_EQ(bk::select_model_backend(TRANSCRIBE_BACKEND_CPU, nullptr, "fam", sel), TRANSCRIBE_STATUS_OK);
  // A count of 1 gets no pool, as the calling thread alone is enough for it.
  bk::ThreadPool none = bk::attach_thread_pool(sel.backends, 1);
  EXPECT_EQ(none.pool, nullptr);
  bk::ThreadPool tp = bk::attach_thread_pool(sel.backends, 3);
  ASSERT_NE(tp.pool, nullptr);

  // A sum of 64 rows by the pool's three workers, twice, as a decoder reuses it.
  ggml_init_params ip{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  // The last init parameter is no_alloc, so the context holds only tensor and graph descriptions;
  // the data gets its memory from the buffer allocated below.
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 64);
  ggml_tensor* y = ggml_sum_rows(ctx, ggml_scale(ctx, x, 2.0f));
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, y);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, sel.primary);
  ASSERT_NE(buf, nullptr);
  // Each row has 256 values of 0.5, which the scale turns into 1.0, so each of the 64 row sums
  // must be 256.
  std::vector<float> in(256 * 64, 0.5f), out(64);
  ggml_backend_tensor_set(x, in.data(), 0, in.size() * sizeof(float));
  ggml_backend_sched_t sched =
      ggml_backend_sched_new(sel.backends.data(), nullptr, static_cast<int>(sel.backends.size()), 64, false, true);
  // The scheduler is needed only to set the thread count, so it is freed before the graph runs
  // directly on the primary backend. The result is capped by the usable cores: on two cores an ask
  // for 3 gives 2.
  ASSERT_EQ(bk::set_sched_threads(sched, 3), std::min(3, transcribe::usable_cores()));
  bk::free_sched_guarded(sched);
  for (int round = 0; round < 2; ++round) {
    ASSERT_EQ(ggml_backend_graph_compute(sel.primary, g), GGML_STATUS_SUCCESS);
    ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
    for (float v : out) EXPECT_FLOAT_EQ(v, 256.0f);
  }
  // The buffer goes before the backend it was allocated from, and the pool goes last because the
  // backends it was attached to may use it until they are released.
  bk::free_buffer_guarded(buf);
  ggml_free(ctx);
  bk::release_selection(sel);
  bk::release_thread_pool(tp);
  EXPECT_EQ(tp.pool, nullptr);
}

TEST_F(Backends, AComputeInPartsAtTwoCountsGivesTheSameBytes) {
  if (transcribe::usable_cores() < 3) GTEST_SKIP() << "a trial needs more than two threads";
  bk::BackendSelection sel;
  ASSERT_EQ(bk::select_model_backend(TRANSCRIBE_BACKEND_CPU, nullptr, "fam", sel), TRANSCRIBE_STATUS_OK);
  // An encoder of many layers: nodes enough for a first compute tried at two counts, a share
  // of its work at each.
  ggml_init_params ip{256 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  // There is room for 256 tensors. The graph needs 193: the input, and for each of the 48 layers a
  // weight, a norm, a product and a sum. Of these 144 are compute nodes, which also fit the
  // scheduler's size of 256.
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 96);
  ggml_set_input(x);
  std::vector<ggml_tensor*> weights;
  ggml_tensor* h = x;
  for (int i = 0; i < 48; ++i) {
    weights.push_back(ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 256));
    h = ggml_add(ctx, h, ggml_mul_mat(ctx, weights.back(), ggml_norm(ctx, h, 1e-5f)));
  }
  ggml_set_output(h);
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, h);
  // Gives each tensor of the context its own memory, intermediate results included.
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, sel.primary);
  ASSERT_NE(buf, nullptr);
  uint32_t seed = 7;
  for (ggml_tensor* t : weights) {
    std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
    // A fixed seed makes the weights the same on each run. The unsigned arithmetic wraps by
    // definition, the shift leaves 24 bits, which a float holds exactly, and dividing by 2^24 and
    // subtracting 0.5 gives values from -0.5 up to but not including 0.5. The first one is about
    // -0.261.
    for (float& f : v) f = static_cast<float>((seed = seed * 1664525u + 1013904223u) >> 8) / 16777216.0f - 0.5f;
    ggml_backend_tensor_set(t, v.data(), 0, v.size() * sizeof(float));
  }
  const std::vector<float> in(static_cast<size_t>(ggml_nelements(x)), 0.25f);
  ggml_backend_sched_t sched =
      ggml_backend_sched_new(sel.backends.data(), nullptr, static_cast<int>(sel.backends.size()), 256, false, true);
  // With a probe's limit, the compute is one cut short at the first step of its first share
  // at three threads, the rest then computed at one, or one that goes on at three through
  // every step.
  double cut_us = -1;
  // Runs the graph in one of three ways and returns the output. A given choice comes first and
  // lets sched_compute pick the threads; otherwise a limit of zero or more runs the probe; with
  // neither it is a plain compute on one thread, the reference for the others.
  const auto compute = [&](bk::ThreadChoice* choice, double probe_limit_us = -1) {
    // The order matters: reset drops the previous round's assignment, the allocation prepares this
    // one, and only then is the input written and the graph computed.
    ggml_backend_sched_reset(sched);
    EXPECT_TRUE(ggml_backend_sched_alloc_graph(sched, g));
    ggml_backend_tensor_set(x, in.data(), 0, in.size() * sizeof(float));
    EXPECT_TRUE(bk::can_trial(sched, g));
    if (choice != nullptr) {
      EXPECT_EQ(bk::sched_compute(sched, g, 0, *choice), GGML_STATUS_SUCCESS);
    } else if (probe_limit_us >= 0) {
      bk::set_sched_threads(sched, 3);
      EXPECT_EQ(bk::compute_probe(sched, g, 1, probe_limit_us, cut_us), GGML_STATUS_SUCCESS);
    } else {
      bk::set_sched_threads(sched, 1);
      EXPECT_EQ(ggml_backend_sched_graph_compute(sched, g), GGML_STATUS_SUCCESS);
    }
    std::vector<float> out(static_cast<size_t>(ggml_nelements(h)));
    ggml_backend_tensor_get(h, out.data(), 0, out.size() * sizeof(float));
    return out;
  };
  bk::ThreadChoice probe;
  // Uses a ThreadChoice of its own, so that this pick does not advance the state of the one used
  // in the rounds below. It confirms that the graph is large enough for a trial, without which the
  // later comparisons would prove little.
  ASSERT_GT(probe.pick(g, transcribe::usable_cores(), bk::graph_threads(g, 0)), 2);
  EXPECT_EQ(probe.trial_count(), 2);
  const std::vector<float> one = compute(nullptr);
  // The computes after it have no trial: the scheduler no longer calls back into its parts.
  bk::ThreadChoice choice;
  // Rounds 0 and 1 share one choice, so the second continues from what the first recorded. Round 2
  // passes none and takes the plain path on one thread.
  for (int round = 0; round < 3; ++round) {
    const std::vector<float> out = compute(round < 2 ? &choice : nullptr);
    // The bytes are compared, not values within a tolerance: how the work is split over threads
    // must not alter a single bit of the result.
    EXPECT_EQ(std::memcmp(out.data(), one.data(), one.size() * sizeof(float)), 0) << round;
  }
  // A limit of 0 is exceeded by the first step, which forces the cut. A limit of 1e12 microseconds
  // is more than eleven days, so it is never reached.
  for (const double limit_us : {0.0, 1e12}) {
    const std::vector<float> out = compute(nullptr, limit_us);
    EXPECT_EQ(std::memcmp(out.data(), one.data(), one.size() * sizeof(float)), 0) << limit_us;
    // Cut short, it gives the whole graph's time reckoned from its share; else none.
    EXPECT_EQ(cut_us > 0, limit_us == 0) << limit_us;
  }
  bk::free_sched_guarded(sched);
  bk::free_buffer_guarded(buf);
  ggml_free(ctx);
  bk::release_selection(sel);
}

TEST_F(Backends, TeardownGuardsContainThrows) {
  // Null handles must be accepted silently, which the empty log below confirms. The fault is
  // switched on only afterwards.
  bk::free_backend_guarded(nullptr);
  bk::free_buffer_guarded(nullptr);
  bk::free_sched_guarded(nullptr);
  EXPECT_TRUE(log.lines.empty());
  ScopedEnv env("TRANSCRIBE_TEST_TEARDOWN_THROW", "1");
  ggml_backend_t b = bk::init_device(cpu_device(), "fam");
  ASSERT_NE(b, nullptr);
  EXPECT_NO_THROW(bk::free_backend_guarded(b));
  // Exactly one line in total, so the successful init_device above must log nothing either.
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0].first, 2);
  EXPECT_EQ(log.lines[0].second,
            "ggml_backend_free threw during teardown (contained; resource may leak): TRANSCRIBE_TEST_TEARDOWN_THROW "
            "fault injection");
}

TEST_F(Backends, SchedulerThreadCount) {
  bk::BackendSelection sel;
  ASSERT_EQ(bk::select_model_backend(TRANSCRIBE_BACKEND_CPU, nullptr, "fam", sel), TRANSCRIBE_STATUS_OK);
  ggml_backend_sched_t sched =
      ggml_backend_sched_new(sel.backends.data(), nullptr, static_cast<int>(sel.backends.size()), 64, false, true);
  ASSERT_NE(sched, nullptr);
  EXPECT_EQ(bk::set_sched_threads(sched, 2), 2);
  // Zero asks for the default, which is never above 8 however many cores there are.
  EXPECT_LE(bk::set_sched_threads(sched, 0), 8);
  bk::free_sched_guarded(sched);
  bk::release_selection(sel);
}

TEST(Env, FlagsAndFlashOverrides) {
  // The "0" and "01" rows show that a leading zero already means off, while a word such as "yes"
  // means on.
  const std::pair<const char*, bool> flags[] = {{nullptr, false}, {"", false}, {"0", false},
                                                {"01", false},    {"1", true}, {"yes", true}};
  for (auto [v, want] : flags) {
    ScopedEnv env("TRANSCRIBE_TX_TEST_FLAG", v);
    EXPECT_EQ(transcribe::env::flag("TRANSCRIBE_TX_TEST_FLAG"), want) << (v ? v : "(unset)");
    // value() is stricter about absence than flag(): it gives null for a variable that is unset or
    // has no characters, yet "0" still counts as a value although the flag is off.
    EXPECT_EQ(transcribe::env::value("TRANSCRIBE_TX_TEST_FLAG") != nullptr, v != nullptr && *v != '\0');
  }
  struct Case {
    const char* no;
    const char* force;
    bool a, b, want;
  };
  const Case cases[] = {
      {nullptr, nullptr, true, false, false},  // untouched (a stays, b stays)
      {"1", nullptr, true, true, false},
      {"1", "1", false, false, true},  // force wins
      {"0", "0", true, true, true},     // "0" counts as unset
      {nullptr, "1", false, false, true},
  };
  for (const Case& c : cases) {
    // Both variables are restored at the end of each pass, so no case sees the settings of the one
    // before.
    ScopedEnv no("TRANSCRIBE_NO_FLASH", c.no), force("TRANSCRIBE_FORCE_FLASH", c.force);
    bool a = c.a, b = c.b;
    transcribe::env::apply_flash_overrides(a, b);
    // With neither variable set, both bools must keep their own values, which may differ as in the
    // first row. The single want field cannot express that, so it is used only in the other
    // branch.
    if (c.no == nullptr && c.force == nullptr) {
      EXPECT_EQ(a, c.a);
      EXPECT_EQ(b, c.b);
    } else {
      EXPECT_EQ(a, c.want);
      EXPECT_EQ(b, c.want);
    }
  }
}

TEST(Threads, Counts) {
  const int32_t h = transcribe::usable_cores();
  ASSERT_GE(h, 1);
  // hardware_concurrency may return 0 when the number is not known, hence the lower bound of 1.
  EXPECT_LE(h, std::max<int32_t>(1, static_cast<int32_t>(std::thread::hardware_concurrency())));
  // Zero and negative counts mean the default, which is all usable cores, and larger asks are cut
  // down to that number.
  EXPECT_EQ(transcribe::resolve_thread_count(0), h);
  EXPECT_EQ(transcribe::resolve_thread_count(-3), h);
  EXPECT_EQ(transcribe::resolve_thread_count(10000), h);
  if (h > 1) {
    EXPECT_EQ(transcribe::resolve_thread_count(1), 1);
  }
  // With a null scheduler the call still returns the count it settles on. Its default differs from
  // resolve_thread_count: with 16 usable cores, 0 gives 8 here and 16 there, while 10000 gives 16
  // in both.
  EXPECT_EQ(transcribe::backend::set_sched_threads(nullptr, 0), std::min(h, 8));
  EXPECT_EQ(transcribe::backend::set_sched_threads(nullptr, 1), 1);
  EXPECT_EQ(transcribe::backend::set_sched_threads(nullptr, 10000), h);
}

TEST(Threads, StayWithinTheAffinityMask) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof(saved), &saved), 0);
  // Takes the first CPU the process is already allowed to use, because CPU 0 need not be in the
  // mask.
  int first = 0;
  while (first < CPU_SETSIZE && !CPU_ISSET(first, &saved)) ++first;
  ASSERT_LT(first, CPU_SETSIZE);
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(first, &one);
  ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
  // All counts are taken while the mask is narrow and checked only after it is restored, so later
  // tests get the full mask back. They must read the current mask: a number remembered from an
  // earlier call would be too large.
  const int32_t usable = transcribe::usable_cores();
  const int32_t resolved = transcribe::resolve_thread_count(0);
  const int32_t sched_default = transcribe::backend::set_sched_threads(nullptr, 0);
  const int32_t sched_asked = transcribe::backend::set_sched_threads(nullptr, 16);
  const int32_t graph_asked = bk::graph_threads(nullptr, 16);
  ASSERT_EQ(sched_setaffinity(0, sizeof(saved), &saved), 0);
  EXPECT_EQ(usable, 1);
  EXPECT_EQ(resolved, 1);
  EXPECT_EQ(sched_default, 1);
  EXPECT_EQ(sched_asked, 1);
  EXPECT_EQ(graph_asked, 1);
}

TEST(Threads, TheCallersCountHoldsOnABusyMachine) {
  const int32_t h = transcribe::usable_cores();
  // The load stays alive for the whole loop. The counts must come from the caller's ask and the
  // usable cores alone, not from how busy those are.
  transcribe::bench::SpinLoad busy(2 * h);
  // With a null graph there is no work to fit, so only the cap applies: on 8 cores the asks 1, 2,
  // 4, 8 and 10000 give 1, 2, 4, 8 and 8.
  for (int32_t n : {1, 2, 4, h, 10000}) EXPECT_EQ(bk::graph_threads(nullptr, n), std::min(n, h)) << n;
}

TEST(Threads, WorkPerNodeCountsProductsByTheirInnerLength) {
  ggml_init_params ip{16 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* a = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 32);
  ggml_tensor* b = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 64, 16);
  ggml_tensor* p = ggml_mul_mat(ctx, a, b);  // 32 x 16 outputs of 64 multiply-adds
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, ggml_scale(ctx, ggml_reshape_2d(ctx, p, 16, 32), 2.0f));  // the view is no node
  // The product counts 32 x 16 x 64 = 32768 and the scale its 512 elements. That is 33280 over two
  // nodes, or 16640 each.
  EXPECT_DOUBLE_EQ(bk::work_per_node(g), (32.0 * 16 * 64 + 32 * 16) / 2);
  EXPECT_DOUBLE_EQ(bk::work_per_node(nullptr), 0);
  ggml_free(ctx);
}

TEST(Threads, CountsFitTheGraphWithinTheCallersCount) {
  const int32_t h = transcribe::usable_cores();
  struct Case {
    double per_node;
    int32_t cap, want;
  };
  // The rows fit one thread for each full 65536 units of work per node, held between 1 and the
  // cap. So 131071 gives 1, 131072 gives 2, 293000 gives 4 and 1e6 gives 15. A cap of 0 still
  // yields one thread.
  const Case cases[] = {
      {0, 16, 1},       {1000, 16, 1},   {131071, 16, 1},  // a tiny test model, element-wise nodes
      {131072, 16, 2},  {293000, 16, 4},                   // a Whisper base decoder step
      {1e6, 16, 15},    {1e9, 16, 16},   {1e9, 8, 8},      // an encoder
      {1e9, 1, 1},      {1e9, 0, 1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bk::threads_for_work(c.per_node, c.cap), c.want) << c.per_node << " " << c.cap;

  // Two graphs share this context, hence twice the graph overhead. No data is allocated, as
  // graph_threads needs only the shapes.
  ggml_init_params ip{16 * ggml_tensor_overhead() + 2 * ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_cgraph* small = ggml_new_graph(ctx);
  // One node of 256 x 64 = 16384 elements, too little for a second thread.
  ggml_build_forward_expand(small, ggml_scale(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 256, 64), 2.0f));
  ggml_cgraph* big = ggml_new_graph(ctx);
  // One product of 1024 x 1500 outputs with an inner length of 1024, about 1.57e9 multiply-adds,
  // enough for any cap a machine here would set.
  ggml_build_forward_expand(big, ggml_mul_mat(ctx, ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1024, 1024),
                                              ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 1024, 1500)));
  for (int32_t n : {0, -1, 10000}) {
    EXPECT_EQ(bk::graph_threads(small, n), 1) << n;
    EXPECT_EQ(bk::graph_threads(big, n), h) << n;  // the default and any larger ask: every usable core
  }
  for (int32_t n : {1, 3}) EXPECT_EQ(bk::graph_threads(big, n), std::min(n, h)) << n;
  EXPECT_EQ(bk::graph_threads(small, 3), 1);  // an ask is a ceiling, not a floor
  ggml_free(ctx);
}

// Loads the backends, checks the environment and a graph on 4 threads; 0 when all held.
int load_backends_and_compute() {
  // ggml's CPU module sets a default for another OpenMP runtime's wait when none is
  // set; with it set, whatever changes is the engine's.
  setenv("KMP_BLOCKTIME", "200", 1);
  char** const array = environ;
  std::vector<const char*> entries;
  std::vector<std::string> texts;
  // Records the address of each entry and a copy of its text. Together with the array pointer this
  // catches a moved array, a replaced entry and a text edited in place.
  for (char** e = environ; *e != nullptr; ++e) entries.push_back(*e), texts.emplace_back(*e);
  if (transcribe_init_backends(YORL_BIN_DIR) != TRANSCRIBE_STATUS_OK) {
    std::fprintf(stderr, "no backends\n");
    return 1;
  }
  size_t i = 0;
  bool same = environ == array;
  // Stops at the first difference. An added entry fails the size test inside the loop; a removed
  // one leaves i short of the recorded size, which the check after the loop catches.
  for (char** e = environ; same && *e != nullptr; ++e, ++i)
    same = i < entries.size() && *e == entries[i] && texts[i] == *e;
  if (!same || i != entries.size()) {
    std::fprintf(stderr, "the environment changed\n");
    return 2;
  }

  // Thread 1 reaches the barrier after its node 300 ms after the caller's thread.
  ggml_init_params ip{8 * ggml_tensor_overhead() + ggml_graph_overhead(), nullptr, true};
  ggml_context* ctx = ggml_init(ip);
  ggml_tensor* x = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 64);
  const auto late = [](ggml_tensor* dst, const ggml_tensor* a, int ith, int nth, void*) {
    // The sleep makes the other three threads wait at the barrier before the next node may start.
    if (ith == 1) std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // Each thread writes every nth element from its own index: with four threads, thread 1 takes
    // 1, 5, 9 and so on up to 61, so no two write the same one.
    for (int64_t k = ith; k < ggml_nelements(dst); k += nth)
      static_cast<float*>(dst->data)[k] = 2.0f * static_cast<const float*>(a->data)[k];
  };
  // The callback doubles and this node halves. Both are exact in floating point, so the output
  // must equal the input exactly.
  ggml_tensor* y = ggml_scale(ctx, ggml_map_custom1(ctx, x, late, GGML_N_TASKS_MAX, nullptr), 0.5f);
  ggml_cgraph* g = ggml_new_graph(ctx);
  ggml_build_forward_expand(g, y);
  ggml_backend_t cpu = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
  ggml_backend_buffer_t buf = ggml_backend_alloc_ctx_tensors(ctx, cpu);
  std::vector<float> in(64);
  for (size_t k = 0; k < in.size(); ++k) in[k] = static_cast<float>(k);
  ggml_backend_tensor_set(x, in.data(), 0, in.size() * sizeof(float));
  // The setter lives in the CPU module loaded at run time, so it is looked up by name through the
  // device's registry instead of being linked.
  auto set_threads = reinterpret_cast<ggml_backend_set_n_threads_t>(ggml_backend_reg_get_proc_address(
      ggml_backend_dev_backend_reg(ggml_backend_get_device(cpu)), "ggml_backend_set_n_threads"));
  set_threads(cpu, 4);
  timespec t0{}, t1{};
  // This clock counts only the CPU time of the calling thread. Sleeping at the barrier adds
  // nothing to it, while polling does.
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
  const ggml_status st = ggml_backend_graph_compute(cpu, g);
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
  const double cpu_s = static_cast<double>(t1.tv_sec - t0.tv_sec) + 1e-9 * static_cast<double>(t1.tv_nsec - t0.tv_nsec);
  std::vector<float> out(64);
  ggml_backend_tensor_get(y, out.data(), 0, out.size() * sizeof(float));
  if (st != GGML_STATUS_SUCCESS || out != in) {
    std::fprintf(stderr, "the graph computed wrong\n");
    return 3;
  }
  // Polling through the whole wait would cost about 0.3 s, so a limit of 0.05 s allows a short
  // poll and requires sleep after it.
  if (cpu_s > 0.05) {
    std::fprintf(stderr, "the caller polled %.3f s of a 0.3 s wait\n", cpu_s);
    return 4;
  }
  // The modules' teams are our own: the caller and the three workers of its pool, and no
  // other runtime's threads beside them (libgomp is loaded, for the product library, but
  // must start none).
  const auto threads = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                     std::filesystem::directory_iterator{});
  // The task directory has one entry per thread of the process. The count is taken before the
  // backend is freed, while its three workers still exist beside the caller.
  if (threads != 4) {
    std::fprintf(stderr, "%ld threads after a graph on 4\n", static_cast<long>(threads));
    return 5;
  }
  ggml_backend_buffer_free(buf);
  ggml_backend_free(cpu);
  ggml_free(ctx);
  return 0;
}

// The engine loads into programs whose other threads read the environment at any
// time (Node, Electron, the C library itself): loading the backends changes nothing
// there, and their compute threads still poll a little at a barrier, then sleep.
// In a fresh process, where the modules load for the first time.
TEST(Threads, LoadingTheBackendsLeavesTheEnvironmentAlone) {
  // The threadsafe style starts the test binary anew for the child. A plain fork would inherit the
  // modules that earlier tests have already loaded.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The function's result becomes the child's exit code, so a failure shows which check stopped
  // it: 1 for loading, 2 the environment, 3 the result, 4 polling, 5 the thread count.
  EXPECT_EXIT(std::exit(load_backends_and_compute()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
