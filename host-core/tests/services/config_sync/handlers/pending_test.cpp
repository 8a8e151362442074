// A set-up that would leave staged changes behind in another state is refused; one that
// keeps the state never reads them. A real host state and the local S3.
#include <gtest/gtest.h>

#include "core/base/ids.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "services/config_sync/engine/state_files.hpp"
#include "services/config_sync/handlers/setup.hpp"
#include "support/local_s3.hpp"
#include "support/temp_dir.hpp"

namespace host::config_sync::handlers {
namespace {

using nlohmann::json;

class PendingChanges : public ::testing::Test {
 protected:
  Result<json> configure(const json& params) {
    auto decoded = records::decode_value<records::SyncConfigureParams>(params);
    EXPECT_TRUE(decoded) << decoded.error();
    return handlers::configure(scope_, true, *decoded);
  }
  records::StoredConfig stored() {
    auto guard = shared_.lock();
    return **engine::load_stored_config(**guard);
  }

  test::TempDir dir_;
  state::SharedState shared_{std::move(*state::build_host_state(dir_.path()))};
  engine::LocalWork work_;
  RequestScope scope_{shared_, {}, work_};
};

TEST_F(PendingChanges, BlockOnlyAChangeOfDestinationOrMode) {
  auto& s3 = test::LocalS3::shared();
  const json connection = {{"endpoint", s3.endpoint()}, {"bucket", test::kS3Bucket}, {"accessKeyId", test::kS3AccessKey},
                           {"secretAccessKey", test::kS3Secret}, {"prefix", "pending/" + base::new_random_uuid()},
                           {"backupPassword", "correct horse"}};
  auto first = configure(connection);
  ASSERT_TRUE(first) << first.error().message;
  {
    const auto settings = stored();
    auto guard = shared_.lock();
    auto key = engine::load_local_vault_key(**guard, settings);
    ASSERT_TRUE(key && *key);
    records::PendingBundle bundle;
    bundle.manifest = {"yorl-work-config-revision", 1, "r1", {}, "2026-01-01T00:00:00+00:00", {}, {}};
    bundle.remoteRevisionId = "r0";
    ASSERT_TRUE(engine::write_pending_bundle(**guard, **key, bundle));
  }
  const auto before = stored();
  for (const json& change : {json{{"mode", "backup"}}, json{{"prefix", "elsewhere"}}}) {
    auto refused = configure(change);
    ASSERT_FALSE(refused) << change;
    EXPECT_EQ(refused.error().message,
              "CONFIG_SYNC_CONFLICT: resolve pending changes before changing the destination or mode");
    EXPECT_EQ(stored(), before);
  }
  auto relabelled = configure({{"deviceLabel", "Desk"}, {"categories", {{"skills", false}}}});
  ASSERT_TRUE(relabelled) << relabelled.error().message;
  EXPECT_EQ(stored().stateId, before.stateId);
  EXPECT_EQ(stored().deviceLabel, "Desk");
}

}  // namespace
}  // namespace host::config_sync::handlers
