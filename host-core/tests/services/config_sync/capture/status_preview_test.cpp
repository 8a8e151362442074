// The status report of an unlocked device captures for its preview and its check for local
// changes: only portable preferences move the digest it compares.
#include "fixture.hpp"

#include "core/base/base64.hpp"
#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/engine/status.hpp"
#include "services/config_sync/engine/fixture.hpp"
#include "stores/db/kv.hpp"
#include "stores/secrets/secrets.hpp"

namespace host::config_sync::domains_capture::test {
namespace {

TEST_F(CaptureTest, StatusReportPreviewsTheCaptureAndNoticesPortableChanges) {
  key.fill(3);
  // The same 32 bytes, each of value 3, serve as the fixture's key and as the stored vault key.
  // The report is handed no key, while the capture further down is given the fixture's.
  ASSERT_TRUE(secrets::write_secret(host->secrets, "secret:config-sync:vault-1:vault-key",
                                    base::base64_encode(std::string(32, '\x03'))));
  auto settings = engine::test::settings();
  settings.categories = only({"application", "instructions", "plugins"});
  settings.pluginIntents = {{"p1", {{"name", "One"}}}, {"p2", {{"name", "Two"}}}};
  write(global_instructions(), "Be kind.\n");
  ASSERT_TRUE(db::repositories::put_app_document(host->db, "app", json{{"theme", "dark"}, {"sidebarWidth", 300}}));
  ASSERT_TRUE(engine::save_stored_config(*host, settings));

  const engine::LocalWork work{capture_for_settings, {}};
  // Builds a new report on every call, so each status below reflects the documents and settings
  // stored at that moment.
  auto report = [&] {
    auto r = engine::build_status_report(*host, work, engine::SyncLock::not_held);
    EXPECT_TRUE(r.has_value()) << r.error().message;
    return r.value_or(records::SyncStatusReport{});
  };
  auto first = report();
  ASSERT_TRUE(first.preview);
  // The four are one application document, one instruction file and two plugin intents, the same 1
  // + 1 + 2 as in the lines below.
  EXPECT_EQ(first.preview->supported, 4u);
  EXPECT_EQ(first.preview->secretBearing, 1u);
  EXPECT_EQ(first.preview->pendingActivation, 3u);
  EXPECT_EQ(first.preview->mappingRequired, 0u);
  std::vector<records::CategoryPreview> lines{
      {"application", 1, 0, 0, 0}, {"instructions", 1, 0, 1, 0}, {"plugins", 2, 0, 0, 0}};
  EXPECT_EQ(first.preview->categories, lines);

  // Up to date once the stored digest is that of this installation's four entities.
  auto captured = capture_for_settings(*host, settings, key);
  ASSERT_TRUE(captured);
  // The digest comes from a capture with the same settings and must be saved before the next
  // report, which compares against the stored one.
  settings.lastLocalDigest = domains::digest_manifest(*captured);
  settings.lastSuccessAt = "2026-01-01T00:00:00+00:00";
  ASSERT_TRUE(engine::save_stored_config(*host, settings));
  EXPECT_EQ(report().status, "upToDate");

  // Only sidebarWidth changes, from 300 to 10, and the digest must not move.
  ASSERT_TRUE(db::repositories::put_app_document(host->db, "app", json{{"theme", "dark"}, {"sidebarWidth", 10}}));
  EXPECT_EQ(report().status, "upToDate");
  // The width stays at 10, so the theme is the sole difference from the last report and must be
  // what makes changes pending.
  ASSERT_TRUE(db::repositories::put_app_document(host->db, "app", json{{"theme", "light"}, {"sidebarWidth", 10}}));
  EXPECT_EQ(report().status, "localChangesPending");
}

}  // namespace
}  // namespace host::config_sync::domains_capture::test
