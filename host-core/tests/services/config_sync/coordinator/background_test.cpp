// The background task against a real host state: what each tick decides from the stored
// settings and the captured configuration, what a failed run leaves for the next attempt, and
// a task that runs at once against the local S3 and ends when it is stopped.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "core/base/base64.hpp"
#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "services/config_sync/connection/connection.hpp"
#include "services/config_sync/coordinator/background.hpp"
#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "services/config_sync/engine/state_files.hpp"
#include "services/config_sync/engine/times.hpp"
#include "services/config_sync/engine_remote/remote_store.hpp"
#include "services/config_sync/coordinator/device.hpp"
#include "services/config_sync/engine/fixture.hpp"
#include "stores/secrets/secrets.hpp"
#include "support/local_s3.hpp"

namespace host::config_sync::coordinator {
namespace {

using nlohmann::json;
using records::RevisionContent;
using records::StoredConfig;

// Drives the background sync from single decisions up to the running task. Each test stores
// settings through store(), moves now_ or captured_, calls check() or background_tick, then reads
// back what was written with stored() or stored_text(). The hooks from work() point at the
// fixture, so a changed clock or capture takes effect without building new ones. The helpers take
// the state lock themselves, so a test closes its own guard's scope before it calls one. Only the
// last test uses real time and a second thread.
constexpr std::int64_t kNow = 1'800'000'000'000;  // 2027-01-15T08:00:00Z

class Background : public ::testing::Test {
 protected:
  void SetUp() override {
    key_.fill(7);
    config_ = engine::test::settings(base::new_random_uuid());
    // The bucket is shared, so the prefix built from this fresh id keeps one test from finding
    // another test's head.
    config_.vaultId = base::new_random_uuid();
    config_.connection = {test::LocalS3::shared().endpoint(), "us-east-1", test::kS3Bucket,
                          "background-" + config_.vaultId.substr(0, 8), test::kS3AccessKey, true};
    seed_configured_device(dir_.path(), config_, key_, state_);
    // An ASSERT inside seed_configured_device returns from that helper only. Without this check
    // SetUp would carry on with a state_ that may still be empty.
    if (HasFatalFailure()) return;
    captured_ = {engine::test::manifest({engine::test::entity("mcp", "server-a", json{{"command", "a"}})}, "local"), {}};
  }

  // The hooks hold a pointer to the fixture and read captured_ and now_ when called, not when
  // work() builds them.
  BackgroundWork work() {
    BackgroundWork w;
    w.run.local.capture = [this](state::HostState&, const StoredConfig&, const crypto::Key&) -> Result<RevisionContent> {
      // The count lets a test tell an idle tick decided from the settings alone from one that had
      // to look at the configuration first.
      ++captures_;
      return captured_;
    };
    w.run.local.resume_apply = [](state::HostState&, StoredConfig&, const crypto::Key&, records::PendingBundle) {
      return Status{};
    };
    // Settles the journal and the base as the real apply does, and marks the success.
    w.run.apply = [this](state::HostState& host, StoredConfig& s, const crypto::Key& k,
                         const std::optional<records::RevisionManifest>&, const records::RevisionManifest& before,
                         records::PendingBundle bundle) -> Status {
      if (auto st = engine::write_base_state(host, k, bundle.manifest, before); !st) return st;
      s.lastSuccessAt = engine::sync_time_text(base::now_ms());
      s.lastRevisionId = bundle.remoteRevisionId;
      // Records the captured configuration as the synced one, so a later check compares equal
      // digests and sees no local change.
      s.lastLocalDigest = domains::digest_manifest(captured_);
      engine::clear_sync_error(s);
      if (auto st = engine::remove_pending_bundle(host); !st) return st;
      if (auto st = engine::save_stored_config(host, s); !st) return st;
      // Set last, after the settings are saved: the test thread polls this flag and then expects
      // to find lastSuccessAt in the store.
      applied_ = true;
      return {};
    };
    w.run.notify_changed = [this](state::HostState&) { ++notified_; };
    w.now_ms = [this] { return now_; };
    w.random_byte = [] { return std::uint8_t{13}; };  // 13 % 7: the largest jitter, 6 s
    return w;
  }

  TickDecision check() {
    auto guard = state_->lock();
    return check_tick(**guard, work());
  }
  // Gives the whole settings as text, so a change to any serialized member shows in a comparison.
  // Empty text stands for a failed load as well as for no settings.
  std::string stored_text() {
    auto guard = state_->lock();
    auto s = engine::load_stored_config(**guard);
    return s && *s ? engine::serialize_stored_config(**s).dump() : "";
  }
  // Dereferences without a check, so settings must exist; after a deletion the tests use
  // stored_text() instead.
  StoredConfig stored() {
    auto guard = state_->lock();
    return **engine::load_stored_config(**guard);
  }
  void store(const StoredConfig& s) {
    auto guard = state_->lock();
    ASSERT_TRUE(engine::save_stored_config(**guard, s));
  }
  std::string digest() const { return domains::digest_manifest(captured_); }

  host::test::TempDir dir_;
  state::StateHandle state_;
  crypto::Key key_{};
  StoredConfig config_;
  RevisionContent captured_;
  std::int64_t now_ = kNow;
  // Atomic because the last test runs the hooks on the task's thread while the test thread polls
  // applied_.
  std::atomic<int> captures_ = 0;
  std::atomic<int> notified_ = 0;
  std::atomic<bool> applied_ = false;
};

TEST_F(Background, TicksThatMayNotRunWriteNothing) {
  const struct {
    const char* name;
    std::function<void(StoredConfig&)> change;
    bool runs;
    // Whether the check gets as far as the capture. The idle rows expect none: their settings
    // already rule the run out, so the configuration is not read.
    bool captures;
  } cases[] = {
      {"switched off", [](StoredConfig& s) { s.enabled = false; }, false, false},
      {"manual only", [](StoredConfig& s) { s.automaticSync = false; }, false, false},
      {"paused", [](StoredConfig& s) { s.paused = true; }, false, false},
      {"needs a new login", [](StoredConfig& s) { s.lastErrorCode = "AUTH_REQUIRED"; }, false, false},
      {"unsupported server", [](StoredConfig& s) { s.lastErrorCode = "UNSUPPORTED_SERVER"; }, false, false},
      {"locked by a run", [](StoredConfig& s) { s.lastErrorCode = "LOCKED"; }, false, false},
      {"retry not yet due", [](StoredConfig& s) { s.nextRetryAt = engine::sync_time_text(kNow + 1); }, false, false},
      {"retry due this instant", [](StoredConfig& s) { s.nextRetryAt = engine::sync_time_text(kNow); }, true, true},
      {"retry time unreadable", [](StoredConfig& s) { s.nextRetryAt = "soon"; }, true, true},
      {"offline, retry passed",
       [](StoredConfig& s) {
         // Unlike the three codes above, OFFLINE does not hold the task back for good; once the
         // retry time has passed, here by one second, the tick runs.
         s.lastErrorCode = "OFFLINE";
         s.nextRetryAt = engine::sync_time_text(kNow - 1000);
       },
       true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts from a copy of config_, so one row's change does not leak into the next.
    StoredConfig s = config_;
    c.change(s);
    store(s);
    // Taken after store() so that it holds the row's own change; the comparison below then covers
    // only what the check wrote, also for the rows that decide to run.
    const std::string before = stored_text();
    captures_ = 0;
    EXPECT_EQ(check(), c.runs ? TickDecision::run : TickDecision::idle);
    EXPECT_EQ(captures_ > 0, c.captures);
    EXPECT_EQ(stored_text(), before);
  }

  // The last row left an error code and a retry time behind. Stored afresh, the settings leave the
  // missing vault key as the reason for the idle result.
  store(config_);
  {
    auto guard = state_->lock();
    ASSERT_TRUE(secrets::delete_secret((*guard)->secrets, vault_key_secret_ref(config_.vaultId)));
  }
  captures_ = 0;
  EXPECT_EQ(check(), TickDecision::idle) << "locked on this device";
  EXPECT_EQ(captures_, 0);
  {
    auto guard = state_->lock();
    ASSERT_TRUE(engine::delete_stored_config(**guard));
  }
  EXPECT_EQ(check(), TickDecision::idle) << "not configured";
  EXPECT_EQ(stored_text(), "");
}

TEST_F(Background, ALocalChangeRunsOnceItHasSettled) {
  StoredConfig s = config_;
  // Matches no real digest, so the captured configuration counts as changed since the last sync.
  s.lastLocalDigest = "digest of the last sync";
  // A success at this very instant keeps the five-minute rule from causing a run, so the run below
  // comes from the settled change alone.
  s.lastSuccessAt = engine::sync_time_text(kNow);
  store(s);
  const std::string stamp = engine::sync_time_text(kNow);

  EXPECT_EQ(check(), TickDecision::idle);
  EXPECT_EQ(stored().localChangeSeenAt, stamp);
  now_ = kNow + 29'999;
  EXPECT_EQ(check(), TickDecision::idle);
  // The change was first seen at kNow and must be 30 s old: at 29,999 ms the check still waits, at
  // 30,000 ms it runs.
  now_ = kNow + 30'000;
  EXPECT_EQ(check(), TickDecision::run);
  EXPECT_EQ(stored().localChangeSeenAt, stamp) << "the run clears it, not the check";

  // Back to what was synced before it settled: the stamp goes, and no run before five minutes.
  s = stored();
  s.lastLocalDigest = digest();
  store(s);
  // 31 s after the last success: long enough for a settled change, too short for the five-minute
  // rule, so idle shows that the change is forgotten.
  now_ = kNow + 31'000;
  EXPECT_EQ(check(), TickDecision::idle);
  EXPECT_FALSE(stored().localChangeSeenAt);

  // A stamp that is no time is replaced rather than holding every run back.
  s = stored();
  s.lastLocalDigest = "digest of the last sync";
  s.localChangeSeenAt = "yesterday";
  store(s);
  EXPECT_EQ(check(), TickDecision::idle);
  // The wait starts again from the current time, which is still kNow + 31 s, so this check stays
  // idle too.
  EXPECT_EQ(stored().localChangeSeenAt, engine::sync_time_text(now_));
}

TEST_F(Background, WithoutLocalChangeRunsFollowTheLastSuccessByFiveMinutes) {
  const struct {
    std::optional<std::string> last_success;
    TickDecision decision;
  } cases[] = {
      {engine::sync_time_text(kNow - 299'999), TickDecision::idle},
      {engine::sync_time_text(kNow - 300'000), TickDecision::run},
      {std::nullopt, TickDecision::run},
      {"not a time", TickDecision::run},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.last_success.value_or("absent"));
    StoredConfig s = config_;
    // Equal digests take the local change out of the decision and leave only the age of the last
    // success. 299,999 ms is too young and 300,000 ms is due; a missing or unreadable time counts
    // as due.
    s.lastLocalDigest = digest();
    s.lastSuccessAt = c.last_success;
    store(s);
    EXPECT_EQ(check(), c.decision);
  }
}

TEST_F(Background, FailedRunsAreRecordedWithABackOffThatStopsGrowingAtEight) {
  config_.connection.endpoint = "http://127.0.0.1:9";  // nothing listens there
  store(config_);
  // The empty stop token can never be stopped, so the tick ends by its own outcome.
  background_tick(state_, work(), {});
  StoredConfig s = stored();
  EXPECT_EQ(s.retryCount, 1u);
  EXPECT_EQ(s.lastErrorCode, "OFFLINE");
  // The first failure waits 2^1 = 2 s plus 6 s of jitter, 8 s after kNow.
  EXPECT_EQ(s.nextRetryAt, engine::sync_time_text(kNow + (2 + 6) * 1000));
  EXPECT_EQ(notified_, 2) << "the run's start, then the failure";
  EXPECT_EQ(check(), TickDecision::idle) << "waits out the back-off";

  // One more failure on top of the largest value would wrap to 0 if it were simply added. The
  // count has to come out as 8 instead, and the delay as 2^8 = 256 s plus jitter.
  s.retryCount = std::numeric_limits<std::uint32_t>::max();
  // The clock has not moved, so the retry time of the first failure would leave the next tick
  // idle.
  s.nextRetryAt.reset();
  store(s);
  background_tick(state_, work(), {});
  s = stored();
  EXPECT_EQ(s.retryCount, 8u);
  EXPECT_EQ(s.nextRetryAt, engine::sync_time_text(kNow + (256 + 6) * 1000));

  // Removed while the run worked: only the shell hears of the failure.
  notified_ = 0;
  BackgroundWork w = work();
  w.run.notify_changed = [this](state::HostState& host) {
    // The first notification is the run's start, so the settings vanish after the run has begun
    // and before its failure is recorded.
    if (notified_++ == 0) {
      ASSERT_TRUE(engine::delete_stored_config(host));
    }
  };
  s.nextRetryAt.reset();
  store(s);
  background_tick(state_, w, {});
  // Recording the failure must not bring the removed settings back.
  EXPECT_EQ(stored_text(), "");
  EXPECT_EQ(notified_, 2);
}

TEST_F(Background, TheTaskRunsAtOnceWithoutProgressAndEndsWhenStopped) {
  BackgroundWork w = work();
  w.now_ms = [] { return base::now_ms(); };
  // With an hour between ticks, the run seen within the wait below can only be the one made at
  // once.
  std::jthread task([&](std::stop_token stop) { run_background_sync(state_, w, stop, std::chrono::hours(1)); });
  // Polls for up to 3000 × 10 ms = 30 s and leaves early once the apply has finished.
  for (int i = 0; i < 3000 && !applied_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  task.request_stop();
  task.join();  // the hour-long wait for the next tick ends with the stop
  ASSERT_TRUE(applied_);
  const StoredConfig s = stored();
  EXPECT_TRUE(s.lastSuccessAt);
  EXPECT_EQ(s.retryCount, 0u);
  // The lambda's scope releases the state lock before the head is read over the network.
  auto client = [&] {
    auto guard = state_->lock();
    return std::move(*open_s3_client(**guard, s));
  }();
  auto head = engine_remote::read_remote_head(client, s, key_);
  ASSERT_TRUE(head) << head.error().message;
  // The read can succeed and still find no head, so its presence is checked apart from the result.
  EXPECT_TRUE(*head);
}

}  // namespace
}  // namespace host::config_sync::coordinator
