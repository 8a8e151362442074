// configSync.listHistory and restore against a real host and the local S3, with revisions
// written into the vault through the remote store as another device would write them.
#include <gtest/gtest.h>

#include <filesystem>

#include "core/base/ids.hpp"
#include "blackbox/config_sync_host.hpp"
#include "services/config_sync/crypto/vault.hpp"
#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/engine/settings.hpp"
#include "services/config_sync/engine_remote/remote_records.hpp"
#include "services/config_sync/engine_remote/remote_store.hpp"
#include "services/config_sync/transport/objects.hpp"
#include "support/s3_client.hpp"

namespace host::test {
namespace {

using nlohmann::json;
namespace remote = config_sync::engine_remote;

// The host is configured with this password and open_vault gets the same one, so the key the test
// holds opens the vault the host created.
constexpr const char* kPassword = "correct horse";

// Fixture that plays both sides of one vault. The host under test is driven by JSON-RPC, while
// client_, stored_ and key_ let the test read and write the same bucket prefix directly.
// configure() fills those three, so it must run before publish(), read_head() or manifest(), which
// dereference client_.
class ConfigSyncHistory : public ConfigSyncHost {
 protected:
  void SetUp() override {
    // The S3 server is shared, so a fault left by another test would hit this one's requests.
    s3().clear_faults();
    // A random prefix gives each test its own empty vault; the checks for an empty history and an
    // empty vault depend on it.
    prefix_ = "history/" + base::new_random_uuid();
    start_host(data());
  }
  void TearDown() override { s3().clear_faults(); }
  static LocalS3& s3() { return LocalS3::shared(); }

  json connection() const {
    return {{"endpoint", s3().endpoint()}, {"bucket", kS3Bucket}, {"accessKeyId", kS3AccessKey},
            {"secretAccessKey", kS3Secret}, {"prefix", prefix_}};
  }
  // Sets the device up and opens its vault as another device on the prefix would.
  void configure(const std::string& mode) {
    json params = connection();
    params.update({{"backupPassword", kPassword}, {"mode", mode}});
    ASSERT_TRUE(result("configSync.configure", params).is_object());
    // The vault header and id are read back from the row the host has just stored, so the test
    // opens the host's vault and does not make a second one.
    auto stored = config_sync::engine::parse_stored_config(settings());
    ASSERT_TRUE(stored);
    stored_ = *stored;
    auto key = config_sync::crypto::open_vault(stored_.vaultHeader, kPassword);
    ASSERT_TRUE(key) << key.error().message;
    key_ = *key;
    client_.emplace(local_s3_client(prefix_));
  }
  json settings() { return json::parse(stored_row()); }
  // Valid only after configure(), because stateId is taken from the stored settings row on each
  // call.
  std::string state_dir() { return data() + "/config-sync/s3/" + settings()["stateId"].get<std::string>(); }

  // The id doubles as the label. The three false values are requiresApproval, secretBearing and
  // mappingRequired, so nothing built here asks for approval by itself.
  static records::PortableEntity entity(std::string domain, std::string id, json payload) {
    return config_sync::domains::portable_entity_from_owned(domain, id, id, std::move(payload), false, false, false, {});
  }
  // Uploads a revision and moves the head onto it.
  void publish(const std::string& id, std::vector<records::PortableEntity> entities,
               std::map<std::string, std::string> resources = {}) {
    // The creation time is fixed so that the listing test can compare createdAt exactly.
    records::RevisionContent c{{"yorl-work-config-revision", 1, id, {}, "2026-12-01T10:00:00+00:00", {}, {}}, {}};
    auto head = read_head();
    // The current head becomes the only parent: publishing rev-1 and then rev-2 gives rev-1 no
    // parents and rev-2 the parent rev-1.
    if (head) c.manifest.parents = {head->head.revisionId};
    for (auto& [rid, data] : resources) {
      c.manifest.resourceIds.push_back(rid);
      c.resources.emplace(rid, std::vector<std::uint8_t>(data.begin(), data.end()));
      // Resources are all attached to the first entity, so a call that passes resources needs at
      // least one entity.
      entities.front().resourceIds.push_back(rid);
    }
    // Resource ids were added after the entities were first built. Building each one again keeps
    // whatever is derived from its fields in step with the final list.
    for (auto& e : entities)
      e = config_sync::domains::portable_entity_from_owned(e.domain, e.entityId, e.label, e.payload, e.requiresApproval,
                                                           e.secretBearing, e.mappingRequired, e.resourceIds);
    c.manifest.entities = std::move(entities);
    config_sync::SilentProgress quiet;
    // The revision goes up before the head is written, so the head never names a revision that is
    // not stored yet.
    auto up = remote::upload_revision(quiet, *client_, stored_, key_, c);
    ASSERT_TRUE(up) << up.error().message;
    auto next = remote::next_remote_head(id, head ? std::optional(head->head) : std::nullopt);
    // The etag from read_head() ties the write to the head that was read; the first publish has
    // none to pass. Both the call and the value it returns must be true for the head to count as
    // moved.
    auto written = remote::write_remote_head(head ? std::optional(head->etag) : std::nullopt, *client_, stored_, key_, next);
    ASSERT_TRUE(written && *written);
  }
  std::optional<remote::RemoteHeadRead> read_head() {
    auto head = remote::read_remote_head(*client_, stored_, key_);
    // ASSERT macros work only in functions returning void, so a failed read is recorded here and
    // returned as nullopt, the same value an empty vault gives.
    EXPECT_TRUE(head) << head.error().message;
    return head ? *head : std::nullopt;
  }
  records::RevisionManifest manifest(const std::string& id) {
    auto m = remote::read_revision_manifest(*client_, stored_, key_, id);
    EXPECT_TRUE(m) << m.error().message;
    return m ? *m : records::RevisionManifest{};
  }
  void set_app(const json& doc) {
    std::string text = doc.dump();
    std::string quoted;
    // The statement sits inside a double-quoted shell argument, so {"a":1} is passed as {\"a\":1}
    // and the shell removes the backslashes. Only double quotes are escaped: doc must hold no
    // single quotes, backslashes, dollar signs or backticks.
    for (char c : text) quoted += c == '"' ? std::string("\\\"") : std::string(1, c);
    sql("INSERT OR REPLACE INTO kv (ns, key, value_json, updated_at) VALUES ('app', 'app', '" + quoted + "', 0)");
  }
  // The row must exist, since parsing empty output throws.
  json app() {
    const std::string out = tmp_ / "app.txt";
    const std::string command =
        "sqlite3 '" + data() + "/kiv.sqlite' \"SELECT value_json FROM kv WHERE ns = 'app' AND key = 'app'\" > '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return json::parse(read_all(out));
  }
  // The answer of a request that may send notifications first; those land in `notes_`.
  json answer(const std::string& method, const json& params) {
    // Cleared on each request, so notes_ holds only what came before the latest answer.
    notes_.clear();
    const int id = ++id_;
    host_->send_json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    auto line = host_->read_answer(id, std::chrono::seconds(10), &notes_);
    EXPECT_TRUE(line.has_value()) << method;
    // On a timeout the caller gets an empty object, so its check for "result" or "error" fails
    // with a message.
    return line.value_or(json::object());
  }
  // Counts every PUT attempt whatever its status; DELETE is not counted.
  int puts_since(std::size_t from) {
    int n = 0;
    for (const auto& r : s3().requests(from)) n += r["method"] == "PUT";
    return n;
  }

  std::string prefix_;
  records::StoredConfig stored_;
  config_sync::crypto::Key key_{};
  std::optional<config_sync::transport::S3Client> client_;
  std::vector<json> notes_;
};

TEST_F(ConfigSyncHistory, ListsTheRevisionsTheHeadRemembers) {
  const std::string not_configured = "CONFIG_SYNC_INVALID: S3 backup is not configured";
  expect_error(call("configSync.listHistory"), 1002, "CONFIG_SYNC_INVALID", not_configured);
  configure("sync");
  // A configured vault without a head gives an empty list, not an error.
  EXPECT_EQ(result("configSync.listHistory"), json::array());

  publish("rev-1", {entity("application", "application", {{"theme", "light"}})});
  publish("rev-2", {entity("skills", "skill:a", {{"name", "a"}}), entity("application", "application", {{"theme", "dark"}})},
          {{"res-1", "body"}});
  const json history = result("configSync.listHistory");
  // Newest first, and only the head's own revision is current. rev-2 shows two entities and one
  // resource, rev-1 one and none.
  EXPECT_EQ(history, (json{{{"createdAt", "2026-12-01T10:00:00+00:00"}, {"current", true}, {"entityCount", 2},
                            {"parentRevisionIds", {"rev-1"}}, {"resourceCount", 1}, {"revisionId", "rev-2"}},
                           {{"createdAt", "2026-12-01T10:00:00+00:00"}, {"current", false}, {"entityCount", 1},
                            {"parentRevisionIds", json::array()}, {"resourceCount", 0}, {"revisionId", "rev-1"}}}));

  // One unreadable revision fails the whole list.
  ASSERT_TRUE(config_sync::transport::delete_object(*client_, "vault/" + stored_.vaultId + "/revisions/rev-1"));
  expect_error(call("configSync.listHistory"), 1000, "CONFIG_SYNC_REMOTE",
               "CONFIG_SYNC_REMOTE: referenced revision is missing");

  // rev-1 is still missing here, yet the answer is now "locked": the key is looked up before any
  // revision is read.
  ASSERT_TRUE(result("secrets.delete", {{"secretRef", "secret:config-sync:" + stored_.vaultId + ":vault-key"}}).is_object());
  expect_error(call("configSync.listHistory"), 1001, "CONFIG_SYNC_LOCKED", "CONFIG_SYNC_LOCKED: backup vault is locked");
}

TEST_F(ConfigSyncHistory, RestoreRefusesBeforeTouchingAnything) {
  // These run before configure(), which pins the order of the checks: "../head" is refused for its
  // id, while the well-formed "rev-1" gets as far as the missing configuration.
  const struct {
    json params;
    int code;
    std::string error_code, message;
  } refused[] = {
      {json::object(), 1002, "CONFIG_SYNC_INVALID", "CONFIG_SYNC_INVALID: revisionId is required"},
      {{{"revisionId", 7}}, 1002, "CONFIG_SYNC_INVALID", "CONFIG_SYNC_INVALID: revisionId is required"},
      {{{"revisionId", "../head"}, {"acknowledgePropagation", true}}, 1002, "CONFIG_SYNC_INVALID",
       "CONFIG_SYNC_INVALID: unsafe remote revision id"},
      {{{"revisionId", "a/b"}, {"acknowledgePropagation", true}}, 1002, "CONFIG_SYNC_INVALID",
       "CONFIG_SYNC_INVALID: unsafe remote revision id"},
      {{{"revisionId", "rev-1"}, {"acknowledgePropagation", true}}, 1002, "CONFIG_SYNC_INVALID",
       "CONFIG_SYNC_INVALID: S3 backup is not configured"},
  };
  for (const auto& k : refused) expect_error(call("configSync.restore", k.params), k.code, k.error_code, k.message);

  configure("sync");
  const std::string ack = "CONFIG_SYNC_INVALID: restore propagation warning must be acknowledged";
  // Null stands for leaving the parameter out. Only the boolean true counts as consent, so the
  // string "true" is refused as well.
  for (const json& given : {json(), json(false), json("true")}) {
    json params = {{"revisionId", "rev-1"}};
    if (!given.is_null()) params["acknowledgePropagation"] = given;
    expect_error(call("configSync.restore", params), 1002, "CONFIG_SYNC_INVALID", ack);
  }
  // Must come before the first publish, while the vault has no head.
  expect_error(call("configSync.restore", {{"revisionId", "rev-1"}, {"acknowledgePropagation", true}}), 1000,
               "CONFIG_SYNC_REMOTE", "CONFIG_SYNC_REMOTE: cannot restore from an empty vault");
  publish("rev-1", {entity("application", "application", {{"theme", "light"}})});
  expect_error(call("configSync.restore", {{"revisionId", "rev-9"}, {"acknowledgePropagation", true}}), 1000,
               "CONFIG_SYNC_REMOTE", "CONFIG_SYNC_REMOTE: referenced revision is missing");
  EXPECT_EQ(settings()["recoveryPoints"], json::array());
  EXPECT_FALSE(std::filesystem::exists(state_dir() + "/pending.bin"));
  EXPECT_EQ(read_head()->head.revisionId, "rev-1");
}

TEST_F(ConfigSyncHistory, RestoreInSyncModePublishesTheOldContentAndAppliesIt) {
  configure("sync");
  // "window" is in none of the revisions, so it shows whether a restore replaces the whole
  // document or only the fields it carries.
  set_app({{"theme", "dark"}, {"window", "kept"}});
  publish("rev-old", {entity("application", "application", {{"theme", "light"}})});
  publish("rev-new", {entity("application", "application", {{"theme", "dark"}})});

  const json answered = answer("configSync.restore", {{"revisionId", "rev-old"}, {"acknowledgePropagation", true}});
  ASSERT_TRUE(answered.contains("result")) << answered.dump();
  const auto head = read_head();
  ASSERT_TRUE(head);
  const std::string made = head->head.revisionId;
  EXPECT_NE(made, "rev-old");
  // A restore does not move the head back. It publishes a new revision with the old entities on
  // top of rev-new, so the history grows from two entries to three.
  EXPECT_EQ(head->head.history, (std::vector<std::string>{made, "rev-new", "rev-old"}));
  const auto restored = manifest(made);
  EXPECT_EQ(restored.parents, (std::vector<std::string>{"rev-new"}));
  EXPECT_EQ(restored.entities, manifest("rev-old").entities);

  EXPECT_EQ(app(), (json{{"theme", "light"}, {"window", "kept"}}));
  EXPECT_EQ(answered["result"]["lastRevisionId"], made);
  EXPECT_FALSE(std::filesystem::exists(state_dir() + "/pending.bin"));
  // The state before the restore is kept as a recovery point.
  const json points = settings()["recoveryPoints"];
  ASSERT_EQ(points.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(state_dir() + "/" + points[0].get<std::string>()));
  ASSERT_EQ(notes_.size(), 1u);
  EXPECT_EQ(notes_[0]["method"], "configSync.changed");

  // Another device moves the head between the read and the write: nothing is staged.
  s3().set_faults(json::array({{{"method", "PUT"}, {"path_contains", "/head"}, {"action", "respond"}, {"status", 412}}}));
  expect_error(answer("configSync.restore", {{"revisionId", "rev-new"}, {"acknowledgePropagation", true}}), 1008,
               "CONFIG_SYNC_CONFLICT", "CONFIG_SYNC_CONFLICT: remote head changed while restoring");
  s3().clear_faults();
  EXPECT_EQ(read_head()->head.revisionId, made);
  EXPECT_FALSE(std::filesystem::exists(state_dir() + "/pending.bin"));
  // The failed restore adds a recovery point too, since that is saved before the head write. The
  // local settings are changed only after it, so the theme stays light.
  EXPECT_EQ(settings()["recoveryPoints"].size(), 2u);
  EXPECT_EQ(app(), (json{{"theme", "light"}, {"window", "kept"}}));
}

TEST_F(ConfigSyncHistory, RestoredEntitiesThatNeedConsentWaitForIt) {
  configure("sync");
  // Built with requiresApproval false, yet the restore holds it back: the host decides this itself
  // and does not rely on the flag in the revision.
  publish("rev-1", {entity("mcp", "mcp:tools", {{"name", "tools"}, {"command", "tools-server"}}),
                    entity("application", "application", {{"theme", "light"}})});
  publish("rev-2", {entity("application", "application", {{"theme", "dark"}})});

  const json answered = answer("configSync.restore", {{"revisionId", "rev-1"}, {"acknowledgePropagation", true}});
  ASSERT_TRUE(answered.contains("result")) << answered.dump();
  const json& state = answered["result"];
  ASSERT_EQ(state["pendingApprovals"].size(), 1u) << state.dump();
  EXPECT_EQ(state["pendingApprovals"][0]["domain"], "mcp");
  // The head has already moved to the restored revision while the approval still waits in
  // pending.bin.
  EXPECT_EQ(state["lastRevisionId"], read_head()->head.revisionId);
  EXPECT_TRUE(std::filesystem::exists(state_dir() + "/pending.bin"));

  // Marked after the read_head() above, whose own requests would otherwise be counted. Zero
  // requests, reads included, means the refusal rests on local state alone.
  const auto from = s3().mark();
  expect_error(call("configSync.restore", {{"revisionId", "rev-2"}, {"acknowledgePropagation", true}}), 1008,
               "CONFIG_SYNC_CONFLICT", "CONFIG_SYNC_CONFLICT: resolve pending changes before restoring");
  EXPECT_EQ(s3().requests(from).size(), 0u);
}

TEST_F(ConfigSyncHistory, RestoreInBackupModeLeavesTheBucketAlone) {
  configure("backup");
  set_app({{"theme", "dark"}});
  publish("rev-old", {entity("application", "application", {{"theme", "light"}})});
  publish("rev-new", {entity("application", "application", {{"theme", "dark"}})});
  const auto before = read_head();

  const auto from = s3().mark();
  // No acknowledgePropagation is given: backup mode publishes nothing, so there is no propagation
  // to warn about.
  const json answered = answer("configSync.restore", {{"revisionId", "rev-old"}});
  ASSERT_TRUE(answered.contains("result")) << answered.dump();
  EXPECT_EQ(puts_since(from), 0);
  EXPECT_EQ(read_head(), before);
  // The device records the old revision as its last one while the head stays at rev-new; in sync
  // mode it would be the newly made revision.
  EXPECT_EQ(answered["result"]["lastRevisionId"], "rev-old");
  EXPECT_EQ(app(), (json{{"theme", "light"}}));
  EXPECT_EQ(settings()["recoveryPoints"].size(), 1u);
}

}  // namespace
}  // namespace host::test
