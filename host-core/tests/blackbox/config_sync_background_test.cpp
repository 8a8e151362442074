// The background sync task of a real host: a device that starts with sync set up and unlocked
// backs itself up at once, silently, and the host still shuts down cleanly.
#include <gtest/gtest.h>

#include "core/base/ids.hpp"
#include "blackbox/config_sync_host.hpp"
#include "support/local_s3.hpp"

namespace host::test {
namespace {

using nlohmann::json;

constexpr const char* kStateId = "6c1e9d8f-3e5b-4d72-8f4c-8b2e3d4f5a61";

class ConfigSyncBackground : public ConfigSyncHost {
 protected:
  json settings_row(const std::string& prefix) const {
    auto& s3 = LocalS3::shared();
    return {{"format", "yorl-work-config-sync-s3"}, {"version", 1}, {"endpoint", s3.endpoint()},
            {"region", "us-east-1"}, {"bucket", kS3Bucket}, {"prefix", prefix}, {"accessKeyId", kS3AccessKey},
            {"pathStyle", true}, {"mode", "backup"}, {"stateId", kStateId}, {"deviceLabel", "Laptop"},
            {"deviceId", "1d3f7a5e-9b1c-4a4f-9e8d-2c3b4d5e6f70"}, {"categories", {{"themes", true}}},
            {"includeSecrets", false}, {"includeMemory", false}, {"automaticSync", true}, {"enabled", true},
            {"paused", false}, {"vaultId", "vault-bg"},
            {"vaultHeader", json::array({"yorl-work-config-vault", 2, "vault-bg", "AES-256-GCM",
                                         {{"algorithm", "argon2id"}, {"memoryKib", 65536}, {"iterations", 3},
                                          {"parallelism", 1}, {"salt", "c2FsdHNhbHRzYWx0c2FsdA=="}},
                                         "bm9uY2Vub25jZQ==", "a2V5"})},
            {"projectMappings", json::object()}, {"projectGroupMappings", json::object()}};
  }
};

TEST_F(ConfigSyncBackground, AnUnlockedDeviceBacksItselfUpAtStartWithoutProgress) {
  auto& s3 = LocalS3::shared();
  s3.clear_faults();
  const std::string prefix = "background/" + base::new_random_uuid();
  start_host(data());
  const json credentials = {{"secretAccessKey", kS3Secret}, {"sessionToken", nullptr}};
  ASSERT_TRUE(result("secrets.set", {{"secretRef", std::string("secret:config-sync:s3:") + kStateId + ":connection"},
                                     {"value", credentials.dump()}})["ok"]);
  ASSERT_TRUE(result("secrets.set", {{"secretRef", "secret:config-sync:vault-bg:vault-key"},
                                     {"value", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8="}})["ok"]);
  host_->close_stdin();
  ASSERT_EQ(host_->wait(), 0);
  store(settings_row(prefix));

  const std::size_t mark = s3.mark();
  host_ = std::make_unique<HostProcess>(HostOptions{{{"YORL_VODE_DATA_DIR", data()}}, {}, {}});
  host_->send_json({{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", "app.handshake"},
                    {"params", {{"protocolVersion", 11}}}});
  // Notifications of the run may come before the handshake's answer and after it.
  std::vector<json> notes;
  bool answered = false;
  for (;;) {
    auto line = host_->read_json(std::chrono::seconds(30));
    ASSERT_TRUE(line.has_value()) << "no backed-up state among " << json(notes).dump();
    if (line->contains("id")) {
      EXPECT_TRUE(line->contains("result")) << line->dump();
      answered = true;
    } else {
      notes.push_back(*line);
    }
    if (answered && !notes.empty() && notes.back()["params"]["lastSuccessAt"].is_string()) break;
  }
  ASSERT_GE(notes.size(), 2u);
  for (const auto& n : notes) EXPECT_EQ(n["method"], "configSync.changed") << n.dump();
  // The run's last notice goes out while the run still holds its flag; it drops the flag
  // without a notice, so the report is asked again until the run has ended.
  std::optional<json> state;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  do {
    host_->send_json({{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", "configSync.getState"}, {"params", json::object()}});
    while ((state = host_->read_json(std::chrono::seconds(60))) && !state->contains("id"))
      EXPECT_EQ((*state)["method"], "configSync.changed");
    ASSERT_TRUE(state.has_value());
  } while ((*state)["result"]["status"] == "syncing" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ((*state)["result"]["status"], "upToDate") << state->dump();

  int head_writes = 0;
  for (auto& r : s3.requests(mark)) {
    EXPECT_TRUE(r["signature_ok"].get<bool>()) << r;
    if (r["method"] == "PUT" && r["path"].get<std::string>().ends_with("/vault/vault-bg/backup-head")) ++head_writes;
  }
  EXPECT_EQ(head_writes, 1);
  const json stored = json::parse(stored_row());
  EXPECT_TRUE(stored["lastSuccessAt"].is_string());
  EXPECT_EQ(stored["retryCount"], 0);

  host_->close_stdin();
  EXPECT_EQ(host_->wait(), 0);
}

}  // namespace
}  // namespace host::test
