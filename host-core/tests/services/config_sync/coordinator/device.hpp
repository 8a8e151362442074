#pragma once
// A device configured for the local S3 with its connection credentials and vault key stored,
// as a sync run finds it after set-up and unlock.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/base/base64.hpp"
#include "services/config_sync/connection/connection.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "stores/secrets/secrets.hpp"
#include "services/state/host_state.hpp"
#include "support/local_s3.hpp"

namespace host::config_sync::coordinator {

inline void seed_configured_device(const std::string& dir, const records::StoredConfig& config,
                                   const crypto::Key& key, state::StateHandle& out) {
  auto host = std::move(*state::build_host_state(dir));
  ASSERT_TRUE(engine::save_stored_config(*host, config));
  std::string creds;
  serialize_connection_credentials({host::test::kS3Secret, std::nullopt}, creds);
  ASSERT_TRUE(secrets::write_secret(host->secrets, connection_secret_ref(config.stateId), creds));
  const std::string raw(key.begin(), key.end());
  ASSERT_TRUE(secrets::write_secret(host->secrets, vault_key_secret_ref(config.vaultId), base::base64_encode(raw)));
  out = std::make_shared<state::SharedState>(std::move(host));
}

}  // namespace host::config_sync::coordinator
