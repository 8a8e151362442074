// The progress sink of a user-started run: which reports reach the shell and in what form.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "services/config_sync/coordinator/progress.hpp"
#include "services/config_sync/coordinator/retry.hpp"
#include "services/config_sync/engine/times.hpp"

namespace host::config_sync::coordinator {
namespace {

// Checks how progress leaves a run and how a failure sets the next attempt, with clock and random
// byte passed in, so nothing waits or touches a bucket. A report becomes one JSON line ending in a
// newline; NotifyingProgress decides from phase and time whether to send it; record_run_failure
// turns the failure count into a retry time.
TEST(Progress, ANotificationLineCarriesTheReportWithItsMembersByName) {
  EXPECT_EQ(progress_line({SyncPhase::upload, 2, 5, 300, 900}),
            R"({"jsonrpc":"2.0","method":"configSync.progress","params":{"bytesDone":300,"bytesTotal":900,"done":2,"phase":"upload","total":5}})"
            "\n");
}

TEST(Progress, ReportsOfOnePhaseReachTheShellAtMostEvery200ms) {
  struct Step {
    std::int64_t at;
    SyncPhase phase;
    bool sent;
  };
  // A dropped report does not move the time of the last send; a change of phase always passes.
  const std::vector<Step> steps{
      {1000, SyncPhase::download, true}, {1199, SyncPhase::download, false}, {1200, SyncPhase::download, true},
      {1300, SyncPhase::download, false}, {1301, SyncPhase::upload, true},   {1302, SyncPhase::upload, false},
      {1501, SyncPhase::upload, true},    {1502, SyncPhase::merge, true},    {1503, SyncPhase::upload, true}};
  std::int64_t now = 0;
  std::vector<std::string> lines;
  // The sink reads now through the reference, so setting it before each report moves the clock.
  NotifyingProgress sink([&](std::string line) { lines.push_back(std::move(line)); }, [&] { return now; });
  for (std::size_t i = 0; i < steps.size(); ++i) {
    now = steps[i].at;
    const std::size_t before = lines.size();
    sink.report({steps[i].phase, i, 0, 0, 0});
    EXPECT_EQ(lines.size() - before, steps[i].sent ? 1u : 0u) << "step " << i;
  }
}

TEST(RetryBookkeeping, EachFailureInARowDoublesTheDelayUpToEightFailures) {
  struct Case {
    std::uint32_t before;
    std::uint32_t after;
    std::uint8_t random;
    std::int64_t delay_s;
  };
  // The delay is 2^after seconds plus random % 7: 13 gives 32 + 6, 7 gives 256 + 0, 255 gives 256
  // + 3. At the cap the count stays 8, even from UINT32_MAX.
  const std::vector<Case> cases{{0, 1, 0, 2},       {0, 1, 6, 8},     {4, 5, 13, 32 + 6}, {7, 8, 7, 256},
                                {8, 8, 255, 256 + 3}, {UINT32_MAX, 8, 1, 257}};
  const std::int64_t now = 1'700'000'000'000;
  for (const auto& c : cases) {
    records::StoredConfig s;
    s.retryCount = c.before;
    record_run_failure(s, Error(ErrorCode::config_sync, "CONFIG_SYNC_NETWORK: S3 connection failed"), now, c.random);
    EXPECT_EQ(s.retryCount, c.after) << c.before;
    EXPECT_EQ(s.nextRetryAt, engine::sync_time_text(now + c.delay_s * 1000)) << c.before;
    EXPECT_EQ(s.lastError, "CONFIG_SYNC_NETWORK: S3 connection failed");
    EXPECT_TRUE(s.lastErrorCode.has_value());
  }
}

}  // namespace
}  // namespace host::config_sync::coordinator
