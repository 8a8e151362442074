// A merged revision applied in order, with its approvals, its journal in pending.bin and the
// new agreed state in base.bin and the settings.
#include "core/base/base64.hpp"
#include "services/config_sync/apply/revision.hpp"
#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/domains_capture/capture.hpp"
#include "services/config_sync/engine/entity_keys.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "services/config_sync/engine/state_files.hpp"
#include "services/config_sync/engine/status.hpp"
#include "stores/db/kv.hpp"
#include "fixture.hpp"
#include "domain/providers/repository.hpp"
#include "domain/scheduled/store.hpp"
#include "stores/secrets/secrets.hpp"

namespace host::config_sync::apply::test {
namespace {

using records::RevisionManifest;

// Builds a revision by hand, writes it as the journal and applies it. The usual path is local()
// for the state before, bundle_over() for the revision to reach, and run(); the tests then compare
// the journal, the base and the settings.
class Revision : public ApplyTest {
 protected:
  // Every read and write of the state files in a test needs this same key.
  crypto::Key key{};
  void SetUp() override {
    // The base part comes first, as it moves HOME before anything is stored.
    ApplyTest::SetUp();
    key.fill(3);
    // One category is switched off, so that a test can show what becomes of its entities.
    config.categories = {{"mcp", false}};
    // Saved as well as kept in memory, because the tests load the stored settings again and
    // compare them.
    ASSERT_TRUE(engine::save_stored_config(*host, config));
  }
  // Captures the state of this moment. When it is called matters: a manifest taken before a change
  // made in the test does not know that change.
  RevisionManifest local() {
    auto captured = domains_capture::capture_for_settings(*host, config, key);
    EXPECT_TRUE(captured) << captured.error().message;
    return captured->manifest;
  }
  // The revision to reach: what is here now, with `changes` put over it by key.
  records::PendingBundle bundle_over(const RevisionManifest& before, std::vector<PortableEntity> changes) {
    records::PendingBundle b;
    b.manifest = before;
    for (auto& c : changes) {
      // Drops the entity with the same key first, so a change replaces it and no key appears
      // twice.
      std::erase_if(b.manifest.entities, [&](const auto& e) { return engine::key_of(e) == engine::key_of(c); });
      b.manifest.entities.push_back(std::move(c));
    }
    engine::sort_by_key(b.manifest.entities);
    b.manifest.revisionId = "rev-2";
    // The state before the merge goes along, and it lets the apply tell what was changed here
    // since.
    b.localBefore = before;
    b.journalState = std::string(records::kJournalApplying);
    b.remoteRevisionId = "rev-2";
    return b;
  }
  // The journal is on disk before the apply starts, as in a real run, so a failure leaves
  // something to resume. The bundle is taken by value, and the caller's copy does not show what
  // the apply did; read pending() for that.
  Status run(records::PendingBundle b) {
    EXPECT_TRUE(engine::write_pending_bundle(*host, key, b));
    return apply_against_local_base(*host, config, key, std::move(b));
  }
  std::optional<records::PendingBundle> pending() { return engine::read_pending_bundle(*host, key).value(); }
  std::optional<records::SyncBaseline> base() { return engine::read_base_state(*host, key).value(); }
  // Looks only at domain and id. An entity marked deleted counts as held, so a test that cares
  // about that checks the mark itself.
  static bool holds(const RevisionManifest& m, const std::string& domain, const std::string& id) {
    for (const auto& e : m.entities)
      if (e.domain == domain && e.entityId == id) return true;
    return false;
  }
};

// Providers come first because preferences refer to them, and the preferences in "application"
// come last. An unknown domain such as "zeta" goes after the known ones but still before
// "application", and within a domain the id decides: "a" was added last and yet precedes "b".
TEST(ApplyOrder, ProvidersFirstPreferencesLast) {
  std::vector<PortableEntity> entities;
  for (const char* d : {"application", "zeta", "plugins", "skills", "automation", "instructions", "providers", "mcp"})
    entities.push_back(entity(d, "b"));
  entities.push_back(entity("providers", "a"));
  sort_for_apply(entities);
  std::vector<std::string> order;
  for (const auto& e : entities) order.push_back(e.domain + "/" + e.entityId);
  EXPECT_EQ(order, (std::vector<std::string>{"providers/a", "providers/b", "instructions/b", "automation/b", "mcp/b",
                                             "skills/b", "plugins/b", "zeta/b", "application/b"}));
}

TEST_F(Revision, AnotherDevicesRevisionArrivesAndAMissingProviderWaitsForApproval) {
  ASSERT_TRUE(db::repositories::put_app_document(host->db, "app", {{"theme", "dark"}, {"window", "kept"}}));
  const RevisionManifest before = local();
  // The preferences name the provider "later", which exists neither here nor in the revision. That
  // entity alone has to wait; the others go in.
  auto b = bundle_over(
      before, {entity("providers", "provider:remote", {{"name", "Remote"}, {"baseUrl", "https://x.test"}}, true, true),
               entity("automation", "automation:t1", {{"title", "T"}, {"prompt", "p"}, {"cadence", "manual"}}, true),
               entity("plugins", "plugin:p", {{"name", "P"}}, true),
               entity("mcp", "mcp:global:k", {{"id", "off"}, {"transport", "stdio"}, {"command", "c"}}, true),
               entity("application", "application", {{"language", "de"}, {"defaultProviderId", "later"}})});
  ASSERT_TRUE(run(b));

  // Provider and task arrive switched off, so nothing starts to run on this device without the
  // user.
  EXPECT_FALSE(providers::repository::get_provider(host->db, host->secrets, "remote").value()->enabled);
  EXPECT_FALSE(scheduled::get_task(host->db, "t1").value()->enabled);
  EXPECT_TRUE(config.pluginIntents.contains("p"));
  // The waiting preferences were not written even in part: the old theme is still there.
  EXPECT_EQ(db::repositories::get_app_document(host->db, "app").value()->value("theme", ""), "dark");
  auto staged = pending();
  ASSERT_TRUE(staged);
  // With an approval open the journal is kept as "staged" and no longer "applying", so it is not
  // mistaken for an apply that broke off.
  EXPECT_EQ(staged->journalState, "staged");
  ASSERT_EQ(staged->approvals.size(), 1u);
  EXPECT_EQ(staged->approvals[0].entity.domain, "application");
  EXPECT_EQ(staged->approvals[0].reason, "dependency");
  EXPECT_FALSE(staged->approvals[0].approved);
  auto agreed = base();
  ASSERT_TRUE(agreed);
  // An id that ends in ":remote" is no conflict copy by that alone.
  EXPECT_TRUE(holds(agreed->shared, "providers", "provider:remote"));
  EXPECT_TRUE(holds(agreed->shared, "plugins", "plugin:p"));
  // The base lists only what is really in place, so the waiting entity is left out; otherwise a
  // later run would take its absence here for a local change.
  EXPECT_FALSE(holds(agreed->shared, "application", "application"));
  EXPECT_FALSE(holds(agreed->shared, "mcp", "mcp:global:k"));  // its category is off
  auto saved = engine::load_stored_config(*host).value();
  // The revision counts as reached although one approval is still open.
  EXPECT_EQ(saved->lastRevisionId, "rev-2");
  EXPECT_TRUE(saved->lastSuccessAt);
  EXPECT_TRUE(saved->pluginIntents.contains("p"));
  // The digest is that of a fresh capture, so the next comparison finds nothing changed here.
  EXPECT_EQ(saved->lastLocalDigest, domains::digest_manifest(*domains_capture::capture_for_settings(*host, config, key)));

  // The provider appears and the user approves: the preferences go in and the journal ends.
  records::ProviderCreateInput later;
  later.name = "Later";
  ASSERT_TRUE(providers::repository::import_provider(host->db, host->secrets, "later", later));
  // An approval alone is not enough: the journal also goes back to "applying" before the bundle
  // runs again.
  staged->approvals[0].approved = true;
  staged->journalState = std::string(records::kJournalApplying);
  ASSERT_TRUE(run(*staged));
  // The theme is gone because the revision's preferences do not have it, while "window" is not a
  // portable member and stays.
  EXPECT_EQ(*db::repositories::get_app_document(host->db, "app").value(),
            (json{{"language", "de"}, {"defaultProviderId", "later"}, {"window", "kept"}}));
  EXPECT_FALSE(pending());
  EXPECT_TRUE(holds(base()->shared, "application", "application"));
  // What the first apply wrote is no change made here: the recorded digest is the capture's.
  EXPECT_EQ(engine::load_stored_config(*host).value()->lastLocalDigest,
            domains::digest_manifest(*domains_capture::capture_for_settings(*host, config, key)));
}

// Three entities are held back for three reasons: a local change, a dismissal and an open
// approval. Only the last one leaves something in the journal.
TEST_F(Revision, LocalChangesDismissalsAndOpenApprovalsHoldEntitiesBack) {
  config.pluginIntents = {{"mine", {{"name", "Mine"}}}};
  // Taken before the next change on purpose. The manifest still says "Mine", and the difference to
  // the settings is what marks the intent as changed here.
  const RevisionManifest before = local();
  // Changed here after the merge: the local change stays and the next run sees it.
  config.pluginIntents["mine"] = {{"name", "Changed here"}};
  auto dismissed = entity("plugins", "plugin:dismissed", {{"name", "D"}});
  // A dismissal is stored under domain and entity id together with the digest, so it covers this
  // one version of the entity and not the id for good.
  config.dismissed["plugins:plugin:dismissed"] = dismissed.digest;
  auto b = bundle_over(before, {entity("plugins", "plugin:mine", {{"name", "From elsewhere"}}), dismissed,
                                entity("plugins", "plugin:waits", {{"name", "W"}})});
  b.approvals.push_back({"a1", entity("plugins", "plugin:waits", {{"name", "W"}}), "securityChange", false});
  ASSERT_TRUE(run(b));
  EXPECT_EQ(config.pluginIntents.at("mine"), (json{{"name", "Changed here"}}));
  EXPECT_FALSE(config.pluginIntents.contains("dismissed"));
  EXPECT_FALSE(config.pluginIntents.contains("waits"));
  // The revision's version is not recorded as agreed, since it never went in.
  EXPECT_FALSE(holds(base()->shared, "plugins", "plugin:mine"));
  EXPECT_TRUE(holds(base()->shared, "application", "application"));  // in place
  ASSERT_TRUE(pending());
  // The dismissed entity and the local change ask for no approval; only the one given beforehand
  // remains.
  ASSERT_EQ(pending()->approvals.size(), 1u);
  EXPECT_EQ(pending()->approvals[0].approvalId, "a1");

  // Approved later, the waiting entity goes in and the change made here still stays.
  auto waiting = *pending();
  waiting.approvals[0].approved = true;
  waiting.journalState = std::string(records::kJournalApplying);
  ASSERT_TRUE(run(waiting));
  // The approved bundle still carries the old state before the merge, so the second run sees the
  // local change as well and keeps it.
  EXPECT_EQ(config.pluginIntents.at("mine"), (json{{"name", "Changed here"}}));
  EXPECT_TRUE(config.pluginIntents.contains("waits"));
  // The digests must differ: equal ones would say that nothing changed here, and the next run
  // would miss the edit.
  EXPECT_NE(config.lastLocalDigest, domains::digest_manifest(*domains_capture::capture_for_settings(*host, config, key)));

  // A newer version of the dismissed entity is applied.
  auto newer = entity("plugins", "plugin:dismissed", {{"name", "D2"}});
  // The new name gives a new digest, which no longer matches the dismissed one.
  ASSERT_TRUE(run(bundle_over(local(), {newer})));
  EXPECT_TRUE(config.pluginIntents.contains("dismissed"));
}

// Both copies carry the payload id "c" and so write the same intent. In id order "plugin:c:local"
// comes before "plugin:c:remote", so "There" is written over "Here".
TEST_F(Revision, BothConflictCopiesLandUnderThePlainIdAndTheLaterWins) {
  config.pluginIntents = {{"c", {{"id", "c"}, {"name", "Here"}}}};
  const RevisionManifest before = local();
  auto b = bundle_over(before, {entity("plugins", "plugin:c:local", {{"id", "c"}, {"name", "Here"}}),
                                entity("plugins", "plugin:c:remote", {{"id", "c"}, {"name", "There"}})});
  ASSERT_TRUE(run(b));
  auto shared = base()->shared;
  EXPECT_FALSE(holds(shared, "plugins", "plugin:c:local"));
  for (const auto& e : shared.entities) {
    if (e.entityId != "plugin:c") continue;
    EXPECT_EQ(e.payload.value("name", ""), "There");
    // The digest belongs to the plain id as well; one carried over from the copy would not match
    // the next capture.
    EXPECT_EQ(e.digest, entity("plugins", "plugin:c", {{"id", "c"}, {"name", "There"}}).digest);
  }
  EXPECT_TRUE(holds(shared, "plugins", "plugin:c"));
}

TEST_F(Revision, AFailedApplyKeepsItsJournalAndTheStatusReportResumesIt) {
  const RevisionManifest before = local();
  auto broken = entity("subagents", "subagent:s", {{"id", "s"}, {"name", "s"}, {"description", "d"}}, true);  // no document
  auto b = bundle_over(before, {entity("plugins", "plugin:p", {{"name", "P"}}), broken});
  // Loaded before the run, to compare with the settings on disk after the failure.
  const auto stored = engine::load_stored_config(*host).value();
  EXPECT_EQ(run(b).error().message, "CONFIG_SYNC_INVALID: portable entity has no resource");
  EXPECT_EQ(pending()->journalState, "applying");
  // Neither base nor settings move on until the whole revision is through, so a failed run does
  // not pass for a finished one.
  EXPECT_FALSE(base());
  EXPECT_EQ(engine::load_stored_config(*host).value(), stored);

  // The report finishes what it finds "applying": first it fails again and says so, then,
  // with the document there, it completes.
  ASSERT_TRUE(secrets::write_secret(host->secrets, config_sync::vault_key_secret_ref("vault-1"),
                                    base::base64_encode(std::string(32, '\x03'))));
  // Capture and apply are handed in as functions, so the report resumes with the same code that
  // run() calls.
  const engine::LocalWork work{domains_capture::capture_for_settings, apply_against_local_base};
  auto report = engine::build_status_report(*host, work, engine::SyncLock::not_held);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(report->lastError, "CONFIG_SYNC_INVALID: portable entity has no resource");
  // The second failure does not use up the journal either, so it can be tried any number of times.
  EXPECT_EQ(pending()->journalState, "applying");

  broken.resourceIds = {"doc"};
  auto fixed = bundle_over(before, {entity("plugins", "plugin:p", {{"name", "P"}}), broken});
  fixed.resources = {{"doc", {0x42, 0x65, 0x20, 0x6b, 0x69, 0x6e, 0x64}}};
  // Only written, not run: this time the report itself has to carry the apply through.
  ASSERT_TRUE(engine::write_pending_bundle(*host, key, fixed));
  report = engine::build_status_report(*host, work, engine::SyncLock::not_held);
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_FALSE(pending());
  EXPECT_FALSE(report->lastError);
  EXPECT_EQ(report->lastRevisionId, "rev-2");
  EXPECT_TRUE(holds(base()->shared, "subagents", "subagent:s"));
}

// The manifest is captured first and the user's edits follow, so the capture and the live state
// differ when the apply starts.
TEST_F(Revision, ChangesMadeHereWhileTheRunWorkedAreTheNextRunsLocalChanges) {
  ASSERT_TRUE(db::repositories::put_app_document(host->db, "app", {{"theme", "light"}}));
  const RevisionManifest before = local();
  // The revision carries what was here, and the deletion of an intent this device did not have.
  auto b = bundle_over(before, {deleted(entity("plugins", "plugin:p", {{"name", "P"}}))});
  // Meanwhile the user picks another theme and adds that intent.
  ASSERT_TRUE(db::repositories::put_app_document(host->db, "app", {{"theme", "blue"}}));
  config.pluginIntents = {{"p", {{"name", "P"}}}};
  ASSERT_TRUE(run(b));

  EXPECT_EQ(db::repositories::get_app_document(host->db, "app").value()->value("theme", ""), "blue");
  EXPECT_TRUE(config.pluginIntents.contains("p"));
  // The base is what went out, so the next run meets two local changes and no conflict.
  const auto agreed = base();
  ASSERT_TRUE(agreed);
  const auto shared = engine::index_entities(&agreed->shared);
  const auto observed = engine::index_entities(&agreed->observed);
  const auto captured = engine::index_entities(&before);
  const engine::EntityKey app{"application", "application"}, intent{"plugins", "plugin:p"};
  ASSERT_TRUE(shared.contains(app) && observed.contains(app));
  // Shared and observed both hold the captured theme "light", not "blue". If the base took the new
  // theme as agreed, the edit would never be sent on.
  EXPECT_EQ(shared.at(app)->digest, captured.at(app)->digest);
  EXPECT_EQ(observed.at(app)->digest, captured.at(app)->digest);
  ASSERT_TRUE(shared.contains(intent));
  // The deletion is agreed, yet the intent was not here when the state was captured, so observed
  // does not have it. Against that base the intent now present is an addition made here.
  EXPECT_TRUE(shared.at(intent)->deleted);
  EXPECT_FALSE(observed.contains(intent));
  // The recorded digest does not cover the two edits, which leaves them visible as changes.
  EXPECT_NE(config.lastLocalDigest, domains::digest_manifest(*domains_capture::capture_for_settings(*host, config, key)));
}

}  // namespace
}  // namespace host::config_sync::apply::test
