// Sync runs against a real bucket (moto behind the signature-checking proxy) with a real host
// state; the capture and the apply are the run's hooks, so each test decides what this
// installation holds and sees exactly what the run hands to the apply.
#include <gtest/gtest.h>

#include <thread>

#include "core/base/base64.hpp"
#include "core/base/clock.hpp"
#include "core/base/ids.hpp"
#include "services/config_sync/connection/connection.hpp"
#include "services/config_sync/coordinator/publish.hpp"
#include "services/config_sync/coordinator/run.hpp"
#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/engine/merge.hpp"
#include "services/config_sync/engine/resolutions.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "services/config_sync/engine/state_files.hpp"
#include "services/config_sync/engine/times.hpp"
#include "services/config_sync/engine_remote/remote_records.hpp"
#include "services/config_sync/engine_remote/remote_store.hpp"
#include "services/config_sync/transport/objects.hpp"
#include "services/config_sync/coordinator/device.hpp"
#include "services/config_sync/engine/fixture.hpp"
#include "stores/secrets/secrets.hpp"
#include "support/local_s3.hpp"

namespace host::config_sync::coordinator {
namespace {

using engine::test::entity;
using nlohmann::json;
using records::PendingBundle;
using records::RevisionContent;
using records::RevisionManifest;
using records::StoredConfig;

// Exercises run_sync from the capture to the apply and checks both ends: what reached the bucket,
// from the server's request log, and what the apply hook received. Tests set captured_ and the
// stored settings, take a mark in the log, call run(), then compare the writes since that mark,
// the remote head and the recorded bundles. Counters, progress and recorded bundles add up over
// the runs of a test, so later checks count from an earlier value or expect the sum. The last test
// calls assemble_revision alone, without a bucket.
std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Builds what a capture returns and lists each resource's id in the manifest, so the list and the
// map agree. Which entity uses a resource is not set here; with_resource() does that.
RevisionContent snapshot(std::vector<records::PortableEntity> entities, records::ResourceMap resources = {}) {
  RevisionContent c{engine::test::manifest(std::move(entities), "local"), std::move(resources)};
  for (const auto& [id, data] : c.resources) c.manifest.resourceIds.push_back(id);
  return c;
}

records::PortableEntity with_resource(records::PortableEntity e, std::string id) {
  e.resourceIds.push_back(std::move(id));
  // The digest was made before the id was added. Left as it was, it would describe the entity
  // without its resource.
  domains::refresh_entity_digest(e);
  return e;
}

// Keeps each report in order of arrival, with no 200 ms limit as in the shell's sink, so tests can
// compare exact sequences.
struct Recorder : ProgressSink {
  std::vector<SyncProgress> seen;
  void report(const SyncProgress& p) override { seen.push_back(p); }
};

class Run : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is shared, and so are its faults: one left by an earlier user would answer this
    // test's requests.
    s3().clear_faults();
    key_.fill(9);
    config_ = engine::test::settings(base::new_random_uuid());
    // Also names the prefix below, which gives each test a part of the shared bucket with no head
    // in it.
    config_.vaultId = base::new_random_uuid();
    config_.connection = {s3().endpoint(), "us-east-1", test::kS3Bucket, "run-" + config_.vaultId.substr(0, 8),
                          test::kS3AccessKey, true};
    seed_configured_device(dir_.path(), config_, key_, state_);
    // The helper's ASSERT leaves only the helper, so SetUp has to stop by itself.
    if (HasFatalFailure()) return;
    // Two entities and one resource; the progress reports and entity counts expected below follow
    // from these numbers.
    captured_ = snapshot({entity("mcp", "server-a", json{{"command", "a"}}),
                          with_resource(entity("skills", "skill-b"), "res-1")},
                         {{"res-1", bytes("skill body")}});
  }
  void TearDown() override { s3().clear_faults(); }
  static test::LocalS3& s3() { return test::LocalS3::shared(); }

  RunWork work() {
    RunWork w;
    w.local.capture = [this](state::HostState&, const StoredConfig&, const crypto::Key&) -> Result<RevisionContent> {
      ++captures_;
      return captured_;
    };
    w.local.resume_apply = [this](state::HostState&, StoredConfig&, const crypto::Key&, PendingBundle b) -> Status {
      resumed_.push_back(std::move(b));
      // Read when the hook is called, so a test can choose the outcome of the resumed apply after
      // the fixture is set up.
      return resume_result_;
    };
    // Records what the run hands over, then settles the journal and the base as an apply does.
    w.apply = [this](state::HostState& host, StoredConfig& s, const crypto::Key& k,
                     const std::optional<RevisionManifest>& base, const RevisionManifest& before,
                     PendingBundle bundle) -> Status {
      // Recorded before anything is written, so a bundle handed over is seen even if a later step
      // fails.
      applied_.push_back({base, bundle});
      if (auto st = engine::write_base_state(host, k, bundle.manifest, before); !st) return st;
      s.lastSuccessAt = engine::sync_time_text(base::now_ms());
      s.lastRevisionId = bundle.remoteRevisionId;
      // Without the new digest and the new base, the next run would take the same configuration
      // for a local change.
      s.lastLocalDigest = domains::digest_manifest(captured_);
      engine::clear_sync_error(s);
      if (auto st = engine::remove_pending_bundle(host); !st) return st;
      return engine::save_stored_config(host, s);
    };
    w.notify_changed = [this](state::HostState&) { ++notified_; };
    return w;
  }

  Status run(std::stop_token stop = {}) { return run_sync(state_, work(), progress_, stop); }
  // Turns success into text as well, so one string comparison covers tables that mix successful
  // and failing runs.
  std::string failure(const Status& st) { return st ? "(succeeded)" : st.error().message; }

  StoredConfig stored() {
    auto guard = state_->lock();
    return **engine::load_stored_config(**guard);
  }
  void store(const StoredConfig& s) {
    auto guard = state_->lock();
    ASSERT_TRUE(engine::save_stored_config(**guard, s));
  }
  transport::S3Client client() {
    // Read before the lock is taken, because stored() takes the same lock itself.
    const StoredConfig s = stored();
    auto guard = state_->lock();
    return std::move(*open_s3_client(**guard, s));
  }
  // Reads the head of the stored mode, so in backup mode it is the backup head. No value means the
  // bucket has none; a failed read is not handled here.
  std::optional<engine_remote::RemoteHeadRead> head() {
    return *engine_remote::read_remote_head(client(), stored(), key_);
  }
  // The logged writes since `mark`.
  std::vector<json> writes_since(std::size_t mark) {
    std::vector<json> out;
    // Reads are left out, so back() on the result is the last change made to the bucket.
    for (auto& r : s3().requests(mark))
      if (r["method"] == "PUT" || r["method"] == "DELETE") out.push_back(r);
    return out;
  }

  host::test::TempDir dir_;
  state::StateHandle state_;
  crypto::Key key_{};
  StoredConfig config_;
  RevisionContent captured_;
  int captures_ = 0;
  int notified_ = 0;
  Status resume_result_{};
  std::vector<PendingBundle> resumed_;
  // One pair for each apply: the shared base the run started from, absent on a first sync, and the
  // bundle it handed over.
  std::vector<std::pair<std::optional<RevisionManifest>, PendingBundle>> applied_;
  Recorder progress_;
};

TEST_F(Run, AFirstSyncPublishesWithoutParentsAndAppliesThePublishedRevisionThenFindsNothingToDo) {
  const std::size_t mark = s3().mark();
  const Status first = run();
  ASSERT_TRUE(first) << failure(first);

  ASSERT_EQ(applied_.size(), 1u);
  const auto& [base, bundle] = applied_[0];
  EXPECT_FALSE(base);
  EXPECT_TRUE(bundle.manifest.parents.empty());
  EXPECT_EQ(bundle.localBefore, captured_.manifest);
  EXPECT_EQ(bundle.journalState, "applying");
  EXPECT_EQ(bundle.manifest.entities, captured_.manifest.entities);
  EXPECT_EQ(bundle.manifest.resourceIds, std::vector<std::string>{"res-1"});
  EXPECT_EQ(bundle.resources, captured_.resources);
  auto now_head = head();
  ASSERT_TRUE(now_head);
  EXPECT_EQ(now_head->head.revisionId, bundle.remoteRevisionId);
  // The history includes the head's own revision, so after a first sync it has one entry.
  EXPECT_EQ(now_head->head.history, std::vector<std::string>{bundle.remoteRevisionId});

  auto writes = writes_since(mark);
  ASSERT_FALSE(writes.empty());
  // The head is written last. Another device that finds it can then count on the revision it names
  // being uploaded already.
  const json& head_write = writes.back();
  EXPECT_NE(head_write["path"].get<std::string>().find("/head"), std::string::npos);
  // With "*" the write succeeds only if no head exists yet, so two first syncs cannot overwrite
  // each other.
  EXPECT_EQ(head_write["if_none_match"], "*");
  EXPECT_TRUE(head_write["if_match"].is_null());
  for (auto& w : writes) EXPECT_TRUE(w["signature_ok"].get<bool>()) << w;

  // The capture reports once before it knows any count, then 2 of 2 for the two captured entities.
  const std::vector<SyncProgress> opening{{SyncPhase::capture, 0, 0, 0, 0}, {SyncPhase::capture, 2, 2, 0, 0}};
  ASSERT_GE(progress_.seen.size(), 6u);
  EXPECT_EQ(std::vector<SyncProgress>(progress_.seen.begin(), progress_.seen.begin() + 2), opening);
  EXPECT_EQ(progress_.seen[progress_.seen.size() - 2], (SyncProgress{SyncPhase::apply, 0, 0, 0, 0}));
  EXPECT_EQ(progress_.seen.back(), (SyncProgress{SyncPhase::apply, 2, 2, 0, 0}));
  // The phases follow their enum order and may repeat but not go back.
  for (std::size_t i = 1; i < progress_.seen.size(); ++i)
    EXPECT_LE(progress_.seen[i - 1].phase, progress_.seen[i].phase) << i;
  // A run that gets to the bucket notifies twice; the runs that end before it, further down,
  // notify once.
  EXPECT_EQ(notified_, 2);

  // Nothing changed anywhere: no write, and the head's revision is the last one seen.
  const std::size_t second = s3().mark();
  // The apply hook stored the digest of captured_, so this run sees neither a local nor a remote
  // change.
  ASSERT_TRUE(run());
  EXPECT_TRUE(writes_since(second).empty());
  EXPECT_EQ(applied_.size(), 1u);
  const StoredConfig after = stored();
  EXPECT_EQ(after.lastRevisionId, bundle.remoteRevisionId);
  EXPECT_EQ(after.lastLocalDigest, domains::digest_manifest(captured_));
  EXPECT_TRUE(after.lastRunAt && after.lastSuccessAt);
  EXPECT_FALSE(*state_->lock().value()->config_sync_running);
}

TEST_F(Run, ALocalChangePublishesOverTheHeadWithItAsParentAndTheBaseAsSharedBase) {
  ASSERT_TRUE(run());
  // Kept now because the second run replaces lastRevisionId.
  const std::string first = stored().lastRevisionId.value();
  captured_.manifest.entities.push_back(entity("subagents", "helper"));
  const std::size_t mark = s3().mark();
  ASSERT_TRUE(run());
  ASSERT_EQ(applied_.size(), 2u);
  const auto& [base, bundle] = applied_[1];
  ASSERT_TRUE(base);
  EXPECT_EQ(base->revisionId, first);
  EXPECT_EQ(bundle.manifest.parents, std::vector<std::string>{first});
  EXPECT_EQ(bundle.manifest.entities.size(), 3u);
  // Newest first: the new revision stands before the one it replaced.
  EXPECT_EQ(head()->head.history, (std::vector<std::string>{bundle.remoteRevisionId, first}));
  // A head that exists is replaced under If-Match, so the write fails if another device moved it
  // since it was read.
  EXPECT_EQ(writes_since(mark).back()["if_match"].is_string(), true);
}

TEST_F(Run, BackupModePublishesUnmergedSkipsAnUnchangedConfigurationAndRefusesAMissingHead) {
  config_.mode = records::SyncMode::backup;
  store(config_);
  const std::size_t start = s3().mark();
  ASSERT_TRUE(run());  // backup mode writes "backup-head", never "head"
  // Nothing is merged in backup mode, so the apply hook is not called; the run settles base and
  // settings without it.
  EXPECT_TRUE(applied_.empty());
  StoredConfig s = stored();
  ASSERT_TRUE(s.lastRevisionId);
  {
    // The guard lives in its own block because head() and run() take the same lock.
    auto guard = state_->lock();
    auto base = *engine::read_base_state(**guard, key_);
    ASSERT_TRUE(base);
    EXPECT_EQ(base->shared.revisionId, *s.lastRevisionId);
    // The base keeps two manifests: the published revision, and the local configuration as it was
    // captured.
    EXPECT_EQ(base->observed, captured_.manifest);
    EXPECT_FALSE(*engine::read_pending_bundle(**guard, key_));
  }
  EXPECT_EQ(head()->head.revisionId, *s.lastRevisionId);
  // The leading slash matters: ".../backup-head" does not contain "/head", while a sync-mode head
  // would.
  for (auto& w : writes_since(start)) EXPECT_EQ(w["path"].get<std::string>().find("/head"), std::string::npos) << w;

  // Unchanged: the backup head is read, no revision is read back and nothing is written.
  std::size_t mark = s3().mark();
  ASSERT_TRUE(run());
  for (auto& r : s3().requests(mark)) {
    EXPECT_EQ(r["method"], "GET");
    EXPECT_TRUE(r["path"].get<std::string>().ends_with("/backup-head")) << r;
  }
  EXPECT_EQ(stored().lastRevisionId, s.lastRevisionId);

  // The settings still name a published revision, so a missing head is not taken for a first sync,
  // which would start a new history.
  ASSERT_TRUE(transport::delete_object(client(), engine_remote::head_object_key(s)));
  // Marked after the test's own DELETE, which would otherwise count as a write of the run.
  mark = s3().mark();
  EXPECT_EQ(failure(run()),
            "CONFIG_SYNC_REMOTE: configured remote head is missing; refusing to overwrite recovery history");
  EXPECT_TRUE(writes_since(mark).empty());
}

TEST_F(Run, AHeadThatMovesInEveryAttemptFailsTheRunAfterThreeHeadWrites) {
  // This first run has to come before the fault: it creates the head, and only then do later head
  // writes carry the If-Match header the fault looks for.
  ASSERT_TRUE(run());
  captured_.manifest.entities.push_back(entity("subagents", "helper"));
  s3().set_faults(json::array({{{"method", "PUT"}, {"path_contains", "/head"}, {"header", "if-match"},
                                {"action", "respond"}, {"status", 412}}}));
  // The first run captured too, so the three attempts are counted from here.
  const int captures_before = captures_;
  const std::size_t mark = s3().mark();
  EXPECT_EQ(failure(run()), "CONFIG_SYNC_CONFLICT: remote head changed while publishing");
  // A set, because the upload and the later deletion of one revision share a path and must count
  // once.
  std::set<std::string> manifests;
  int head_writes = 0;
  for (auto& w : writes_since(mark)) {
    const std::string path = w["path"];
    if (path.find("/head") != std::string::npos) ++head_writes;
    if (path.find("/revisions/") != std::string::npos) manifests.insert(path);
  }
  EXPECT_EQ(head_writes, 3);
  EXPECT_EQ(manifests.size(), 3u);  // a new revision id in every attempt
  // No head names them, so none stays behind.
  std::set<std::string> deleted;
  // Only deletions answered with a 2xx status count: 204 / 100 is 2, 404 / 100 is 4. The equality
  // below also shows that nothing but these revisions was deleted.
  for (const auto& r : s3().requests(mark))
    if (r["method"] == "DELETE" && r["status"].get<int>() / 100 == 2) deleted.insert(r["path"].get<std::string>());
  EXPECT_EQ(deleted, manifests);
  // Each attempt captures again instead of publishing what an earlier attempt read.
  EXPECT_EQ(captures_ - captures_before, 3);
  EXPECT_EQ(applied_.size(), 1u);
}

TEST_F(Run, AStoredResolutionOfTheDownloadedRevisionAlwaysPublishes) {
  // Another device left both sides of a conflict; this device chose theirs earlier. Base, local
  // and the settled remote agree, so only the resolution makes the run publish.
  const auto [mine, theirs] = engine::make_conflict_copies(entity("mcp", "server-a", json{{"command", "a"}}),
                                                           entity("mcp", "server-a", json{{"command", "b"}}));
  const RevisionContent other{engine::test::manifest({mine, theirs}, base::new_random_uuid()), {}};
  const transport::S3Client c = client();
  // Uploaded before the head is written, in the order a publishing device keeps, so the head does
  // not name a missing revision.
  ASSERT_TRUE(engine_remote::upload_revision(progress_, c, config_, key_, other));
  ASSERT_TRUE(*engine_remote::write_remote_head(std::nullopt, c, config_, key_,
                                                engine_remote::next_remote_head(other.manifest.revisionId, {})));
  // The resolution names both copies by digest, so it applies to exactly this pair of versions.
  config_.resolvedConflicts.push_back({"mcp", "server-a", mine.digest, theirs.digest, false});
  store(config_);
  // A copy of the remote manifest with the choice applied. Used below as both the local
  // configuration and the base, it leaves the run no other difference to publish.
  RevisionManifest settled = other.manifest;
  ASSERT_TRUE(engine::apply_conflict_resolutions(config_.resolvedConflicts, settled));
  captured_ = snapshot(settled.entities);
  {
    auto guard = state_->lock();
    ASSERT_TRUE(engine::write_base_state(**guard, key_, settled, captured_.manifest));
  }

  const std::size_t mark = s3().mark();
  ASSERT_TRUE(run());
  ASSERT_EQ(applied_.size(), 1u);
  const PendingBundle& bundle = applied_[0].second;
  EXPECT_EQ(bundle.manifest.entities, settled.entities);
  // The parent is the revision with both copies still in it, so the published one counts as its
  // successor.
  EXPECT_EQ(bundle.manifest.parents, std::vector<std::string>{other.manifest.revisionId});
  EXPECT_EQ(head()->head.revisionId, bundle.remoteRevisionId);
  EXPECT_TRUE(writes_since(mark).back()["if_match"].is_string());
}

TEST_F(Run, RunsThatEndBeforeTheBucket) {
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string outcome;
    int captures;
  };
  // The lambdas read config_ when called, after SetUp has filled it for their case. "(succeeded)"
  // marks runs that end early without an error.
  const std::vector<Case> cases{
      {"paused", [&] { config_.paused = true; store(config_); }, "(succeeded)", 0},
      {"locked",
       [&] {
         auto guard = state_->lock();
         ASSERT_TRUE(secrets::delete_secret((*guard)->secrets, vault_key_secret_ref(config_.vaultId)));
       },
       "CONFIG_SYNC_LOCKED: backup vault is locked", 0},
      {"approvals waiting, nothing changed here",
       [&] {
         // Equal digests say that nothing changed here since the last sync. The run has to capture
         // once to find that out, then leaves the waiting approvals as they are.
         config_.lastLocalDigest = domains::digest_manifest(captured_);
         store(config_);
         PendingBundle staged;
         staged.manifest = captured_.manifest;
         staged.approvals.push_back({"a1", captured_.manifest.entities[0], "securityChange", false});
         auto guard = state_->lock();
         ASSERT_TRUE(engine::write_pending_bundle(**guard, key_, staged));
       },
       "(succeeded)", 1},
      {"an interrupted apply that fails again",
       [&] {
         PendingBundle journal;
         journal.manifest = captured_.manifest;
         // This state marks an apply that was cut short. The run resumes it before it captures, so
         // its failure ends the run with no capture.
         journal.journalState = "applying";
         resume_result_ = std::unexpected(Error::internal("disk full"));
         auto guard = state_->lock();
         ASSERT_TRUE(engine::write_pending_bundle(**guard, key_, journal));
       },
       "disk full", 0},
      {"not configured",
       [&] {
         auto guard = state_->lock();
         ASSERT_TRUE(engine::delete_stored_config(**guard));
       },
       "CONFIG_SYNC_INVALID: sync is not configured", 0},
  };
  for (const auto& c : cases) {
    // Gives each case a new vault, settings and state in the same directory. It does not reset
    // resume_result_ or the counters, which is why the loop clears those itself at its end.
    SetUp();
    c.arrange();
    const std::size_t mark = s3().mark();
    EXPECT_EQ(failure(run()), c.outcome) << c.name;
    EXPECT_TRUE(s3().requests(mark).empty()) << c.name;
    EXPECT_EQ(captures_, c.captures) << c.name;
    EXPECT_EQ(notified_, 1) << c.name;  // only the one at the start
    // stored() dereferences the settings and cannot be called once they are deleted.
    if (c.name != "not configured") {
      // A run that ends this early leaves no run time, even when it counts as succeeded.
      EXPECT_FALSE(stored().lastRunAt) << c.name;
    }
    // Taking the lock works only if the run gave it back, also on its failing paths.
    EXPECT_TRUE(state_->lock().value()->config_sync_lock->try_lock()) << c.name;
    notified_ = 0;
    captures_ = 0;
  }
}

TEST_F(Run, ARunStoppedWhileItWaitsOnTheBucketFreesItsLockAndFlag) {
  // The server holds the head read for 5 s, so the run is waiting on the network when the stop
  // comes after 300 ms.
  s3().set_faults(json::array({{{"method", "GET"}, {"path_contains", "/head"}, {"action", "stall"}, {"seconds", 5}}}));
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(run(stop.get_token()));
  // The limit lies below the 5 s stall, so a run that waited for the answer instead of ending at
  // the stop fails here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4));
  auto guard = state_->lock();
  EXPECT_FALSE(*(*guard)->config_sync_running);
  EXPECT_TRUE((*guard)->config_sync_lock->try_lock());
}

// "shared" exists on both sides and the remote bytes win. "dropped" and "stale" are left out
// because no entity names them, and "nowhere" is named but held by neither side, so it is missing
// from the resources and from the manifest's list.
TEST(Publication, CarriesTheRemoteCopyOfASharedResourceAndOnlyWhatTheEntitiesReference) {
  const records::ResourceMap local{{"shared", bytes("mine")}, {"only-local", bytes("l")}, {"dropped", bytes("d")}};
  const records::ResourceMap remote{{"shared", bytes("theirs")}, {"only-remote", bytes("r")}, {"stale", bytes("s")}};
  auto out = assemble_revision(local, remote,
                               {with_resource(with_resource(entity("skills", "a"), "shared"), "only-remote"),
                                with_resource(entity("skills", "b"), "only-local"),
                                with_resource(entity("skills", "c"), "nowhere")},
                               {"parent"}, "rev", "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(out.resources, (records::ResourceMap{{"only-local", bytes("l")}, {"only-remote", bytes("r")},
                                                 {"shared", bytes("theirs")}}));
  EXPECT_EQ(out.manifest.resourceIds, (std::vector<std::string>{"only-local", "only-remote", "shared"}));
  EXPECT_EQ(out.manifest.format, "yorl-work-config-revision");
  EXPECT_EQ(out.manifest.parents, std::vector<std::string>{"parent"});
}

}  // namespace
}  // namespace host::config_sync::coordinator
