/*
 * Builds entities, tombstones, revisions and stored settings from fixed ids and times, so a test
 * can compare whole values. Entities get their digest from the domains code; a tombstone is a
 * finished entity that is flagged and digested again, and a manifest wraps a list of them. Tests
 * that need files or stored settings derive from HostStateTest, which gives each test its own host
 * state over its own folder.
 */
#pragma once
// Entities and settings for the engine tests, and a real host state in a temporary folder.
#include <gtest/gtest.h>

#include <memory>

#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "services/state/host_state.hpp"
#include "support/temp_dir.hpp"

namespace host::config_sync::engine::test {

using nlohmann::json;
using records::PortableEntity;
using records::RevisionManifest;

// The id serves as the label too, so merge tests can expect the copies of "a" to be labelled "a
// (local)" and "a (remote)".
inline PortableEntity entity(std::string domain, std::string id, json payload = json::object(), bool approval = false,
                             bool secret = false, bool mapping = false) {
  return domains::portable_entity_from_owned(domain, id, id, std::move(payload), approval, secret, mapping, {});
}

inline PortableEntity deleted(PortableEntity e) {
  // The flag must be set before the refresh, because the digest of a tombstone differs from that
  // of the live entity.
  e.deleted = true;
  domains::refresh_entity_digest(e);
  return e;
}

inline RevisionManifest manifest(std::vector<PortableEntity> entities, std::string id = "r1") {
  // The revision's own resource list stays empty even when entities carry ids; a test that needs
  // it fills it in.
  RevisionManifest m{"yorl-work-config-revision", 1, id, {}, "2026-01-01T00:00:00+00:00", std::move(entities), {}};
  return m;
}

inline records::StoredConfig settings(std::string state_id = "5b0f8c7e-2d4a-4c61-9e3b-7a1d2c3e4f50") {
  records::StoredConfig s;
  s.format = "yorl-work-config-sync-s3";
  s.version = 1;
  s.connection = {"https://s3.example.test", "us-east-1", "b", "p", "AKIA", true};
  s.stateId = std::move(state_id);
  s.deviceLabel = "This device";
  s.deviceId = "0c2f6f4e-8a0b-4f3e-8d7c-1b2a3c4d5e6f";
  s.categories = {};
  s.automaticSync = true;
  s.enabled = true;
  s.vaultId = "vault-1";
  s.vaultHeader = {"yorl-work-config-vault", 2, "vault-1", "AES-256-GCM", {"argon2id", 65536, 3, 1, "c2FsdA=="}, "n", "k"};
  return s;
}

// A host state of its own in a temporary data folder.
class HostStateTest : public ::testing::Test {
 protected:
  // Declared before the host, so the folder exists when the host is built and outlives it on
  // teardown.
  host::test::TempDir dir;
  std::unique_ptr<state::HostState> host = std::move(*state::build_host_state(dir.path()));
};

}  // namespace host::config_sync::engine::test
