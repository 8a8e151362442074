// The status report: status words, approvals shown, mappings, and the resumed apply.
#include "fixture.hpp"

#include "core/base/base64.hpp"
#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/engine/state_files.hpp"
#include "services/config_sync/engine/status.hpp"
#include "stores/secrets/secrets.hpp"

namespace host::config_sync::engine::test {
namespace {

// Tests here save a config, may store the vault key and stage a pending bundle, and then check the
// report built from that state. Nothing is passed between these steps but the host, so the order
// of calls matters.
class StatusReport : public HostStateTest {
 protected:
  Key key{};
  // The stored secret is the base64 of 32 bytes of 3, matching `key`: the report takes its key
  // from the secret store, while stage() seals with the member. Call this before stage().
  void unlock() {
    key.fill(3);
    ASSERT_TRUE(secrets::write_secret(host->secrets, "secret:config-sync:vault-1:vault-key",
                                      base::base64_encode(std::string(32, '\x03'))));
  }
  // An ASSERT in a helper ends the helper, not the test, and needs a void return type.
  void save(const records::StoredConfig& s) { ASSERT_TRUE(save_stored_config(*host, s)); }
  // The message is streamed only on failure, so r.error() is not touched on success. A failed
  // build yields an empty report and the test runs on.
  records::SyncStatusReport report(const LocalWork& work = {}) {
    auto r = build_status_report(*host, work, SyncLock::not_held);
    EXPECT_TRUE(r) << r.error().message;
    return r.value_or(records::SyncStatusReport{});
  }
  // A second call replaces the bundle staged before it. The manifest holds one entity however many
  // approvals are given.
  void stage(std::vector<records::PendingApproval> approvals, std::vector<records::MergeConflict> conflicts,
             std::string journal = "staged") {
    records::PendingBundle b;
    b.manifest = manifest({entity("mcp", "m", json::object(), true)});
    b.approvals = std::move(approvals);
    b.conflicts = std::move(conflicts);
    b.journalState = std::move(journal);
    b.remoteRevisionId = "r1";
    ASSERT_TRUE(write_pending_bundle(*host, key, b));
  }
};

TEST_F(StatusReport, Words) {
  auto s = settings();
  s.lastError = "boom";
  save(s);
  auto r = report();
  EXPECT_EQ(r.status, "locked");  // locked wins over an error
  EXPECT_FALSE(r.preview);
  // The key is still not stored, so this shows that paused outranks locked as well.
  s.paused = true;
  save(s);
  EXPECT_EQ(report().status, "paused");

  unlock();
  // The code picks the word, not the text "x". AUTH_REQUIRED has no word of its own and falls back
  // to "error"; with neither code nor error, lastSuccessAt decides between the last two words.
  struct Case {
    std::optional<std::string> code, error, success;
    std::string word;
  } cases[] = {
      {"OFFLINE", "x", std::nullopt, "offline"},
      {"UNSUPPORTED_SERVER", "x", std::nullopt, "unsupportedServer"},
      {"CONFLICT", "x", std::nullopt, "conflict"},
      {"AUTH_REQUIRED", "x", std::nullopt, "error"},
      {std::nullopt, std::nullopt, std::nullopt, "localChangesPending"},
      {std::nullopt, std::nullopt, "2026-01-01T00:00:00+00:00", "upToDate"},
  };
  for (const auto& c : cases) {
    // Fresh settings each round, so neither the pause nor an earlier code carries over.
    auto t = settings();
    t.lastErrorCode = c.code;
    t.lastError = c.error;
    t.lastSuccessAt = c.success;
    save(t);
    EXPECT_EQ(report().status, c.word);
  }
  // The config saved last reads as upToDate, so the running flag alone makes the difference.
  host->config_sync_running->store(true);
  EXPECT_EQ(report().status, "syncing");
  host->config_sync_running->store(false);
}

TEST_F(StatusReport, PendingApprovalsAndMappings) {
  auto s = settings();
  // The saved error would read "offline", but the staged conflict outranks it below.
  s.lastErrorCode = "OFFLINE";
  s.lastError = "x";
  // One path becomes the mapping's path, several become a candidate list, and none leaves both
  // empty. "project:p" is in both maps yet gives one row, without the "/p".
  s.projectGroupMappings = {{"g", {"/one"}}, {"h", {"/a", "/b", "/c"}}, {"project:p", {}}};
  s.projectMappings = {{"project:p", "/p"}};
  save(s);
  unlock();
  auto with_key = [](json payload) { return entity("mcp", "m", std::move(payload), true); };
  // In a1 the null projectLogicalId is present and so hides logicalId "L", leaving no mapping key;
  // a2 lacks that field and falls through to "L".
  stage({{"a1", with_key({{"projectLogicalId", nullptr}, {"logicalId", "L"}}), "mapping", false},
         {"a2", with_key({{"logicalId", "L"}}), "mapping", false},
         {"a3", with_key({{"projectGroupLogicalId", "G"}}), "mapping", true}},
        {{"mcp", "m", "m", "l", "r", "delete-versus-edit"}});
  auto r = report();
  EXPECT_EQ(r.status, "conflict");
  ASSERT_EQ(r.pendingApprovals.size(), 2u);  // the approved one is not shown
  EXPECT_FALSE(r.pendingApprovals[0].mappingKey);
  EXPECT_EQ(r.pendingApprovals[1].mappingKey, "L");
  EXPECT_TRUE(r.pendingApprovals[1].createdAt.ends_with("+00:00"));
  ASSERT_TRUE(r.preview);
  EXPECT_EQ(r.preview->supported, 1u);
  EXPECT_EQ(r.preview->pendingActivation, 1u);
  ASSERT_EQ(r.mappings.size(), 3u);
  EXPECT_EQ(r.mappings[0], (records::PathMapping{"g", "/one", std::nullopt}));
  EXPECT_EQ(r.mappings[1], (records::PathMapping{"h", std::nullopt, std::vector<std::string>{"/a", "/b", "/c"}}));
  EXPECT_EQ(r.mappings[2], (records::PathMapping{"project:p", std::nullopt, std::nullopt}));

  // With the conflict gone and the one approval granted, the bundle waits to be applied, which
  // still outranks the saved OFFLINE code.
  stage({{"a3", with_key(json::object()), "mapping", true}}, {});
  EXPECT_EQ(report().status, "awaitingActivation");
}

TEST_F(StatusReport, LocalChangesAndCaptures) {
  auto s = settings();
  records::RevisionContent captured{manifest({entity("skills", "s")}), {}};
  s.lastSuccessAt = "2026-01-01T00:00:00+00:00";
  // The report compares this digest with that of a fresh capture; equal digests mean nothing
  // changed locally since the last sync.
  s.lastLocalDigest = domains::digest_manifest(captured);
  save(s);
  unlock();
  int captures = 0;
  LocalWork work;
  // `captured` is held by reference, so a later edit to it shows up in the next report.
  work.capture = [&](state::HostState&, const records::StoredConfig&, const Key&) -> Result<records::RevisionContent> {
    ++captures;
    return captured;
  };
  auto r = report(work);
  EXPECT_EQ(r.status, "upToDate");
  // No bundle is staged, so the preview counts the one captured entity.
  EXPECT_EQ(r.preview->supported, 1u);
  captured.manifest.entities.push_back(entity("skills", "t"));
  EXPECT_EQ(report(work).status, "localChangesPending");
  // A failing capture fails the whole report instead of becoming a status word, so the builder is
  // called directly: report() would record a test failure.
  work.capture = [](state::HostState&, const records::StoredConfig&, const Key&) -> Result<records::RevisionContent> {
    return fail("capture failed");
  };
  EXPECT_FALSE(build_status_report(*host, work, SyncLock::not_held));
}

TEST_F(StatusReport, InterruptedApplyIsResumedOnlyWhenNoRunHoldsTheLock) {
  save(settings());
  unlock();
  // The "applying" journal state marks an apply that began and did not finish.
  stage({{"a1", entity("mcp", "m", json::object(), true), "securityChange", true}}, {}, "applying");
  int applied = 0;
  LocalWork work;
  // The callback saves the config before it removes the bundle, so a failed save leaves the bundle
  // for another try. Its change to `s` is what the report shows afterwards.
  work.resume_apply = [&](state::HostState& h, records::StoredConfig& s, const Key&, records::PendingBundle) -> Status {
    ++applied;
    s.lastSuccessAt = "now";
    if (auto ok = save_stored_config(h, s); !ok) return ok;
    return remove_pending_bundle(h);
  };
  ASSERT_TRUE(host->config_sync_lock->lock());
  EXPECT_EQ(report(work).status, "awaitingActivation");  // a run holds the lock: left alone
  host->config_sync_lock->unlock();
  EXPECT_EQ(applied, 0);
  EXPECT_EQ(report().status, "awaitingActivation");  // this build cannot apply: left alone
  auto r = report(work);
  EXPECT_EQ(applied, 1);
  EXPECT_EQ(r.status, "upToDate");
  EXPECT_EQ(r.lastSuccessAt, "now");

  // The caller says it holds the lock, so the resume goes ahead under it. The callback's failure
  // does not fail the report: the NETWORK error is saved as code OFFLINE and shown as "offline".
  stage({}, {}, "applying");
  work.resume_apply = [&](state::HostState&, records::StoredConfig&, const Key&, records::PendingBundle) -> Status {
    return std::unexpected(Error(ErrorCode::config_sync, "CONFIG_SYNC_NETWORK: offline"));
  };
  auto failed = build_status_report(*host, work, SyncLock::held_by_caller);
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, "offline");
  EXPECT_EQ((*load_stored_config(*host))->lastErrorCode, "OFFLINE");
  EXPECT_EQ((*read_pending_bundle(*host, key))->journalState, "applying");  // there for the next attempt
}

}  // namespace
}  // namespace host::config_sync::engine::test
