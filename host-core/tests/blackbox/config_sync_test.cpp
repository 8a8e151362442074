// configSync.getState, pause and disconnect against a real host, with settings rows written
// by the sqlite3 program and state files written by hand.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <chrono>
#include <filesystem>

#include "core/base/clock.hpp"
#include "blackbox/config_sync_host.hpp"
#include "services/config_sync/crypto/labels.hpp"
#include "services/config_sync/crypto/sealed.hpp"
#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/engine/record_io.hpp"
#include "support/local_s3.hpp"

namespace host::test {
namespace {

using nlohmann::json;

// Names the state folder as well as the secret that holds the connection, so the row, the files
// and the secrets of a test must agree on it.
constexpr const char* kStateId = "5b0f8c7e-2d4a-4c61-9e3b-7a1d2c3e4f50";

// Automatic sync is off: the host's first background tick may come late on a busy machine, after
// a test has stored this row and the vault key, and its run would interleave with the test's own.
json settings_row() {
  // Some members are here to be tidied by the host: vaultHeader is an array instead of an object,
  // "themes" is not a category it keeps, and "extra" is unknown to it. The wrapped key is not
  // opened by the tests in this group; a test that needs an unlocked device puts the vault key
  // straight into the secret store.
  return {{"format", "yorl-work-config-sync-s3"}, {"version", 1}, {"endpoint", "https://s3.example.test"},
          {"region", "eu-west-1"}, {"bucket", "b"}, {"prefix", "p"}, {"accessKeyId", "AKIA"}, {"pathStyle", false},
          {"mode", "sync"}, {"stateId", kStateId}, {"deviceLabel", "Laptop"},
          {"deviceId", "0c2f6f4e-8a0b-4f3e-8d7c-1b2a3c4d5e6f"},
          {"categories", {{"mcp", false}, {"themes", true}}}, {"includeSecrets", false}, {"includeMemory", false},
          {"automaticSync", false}, {"enabled", true}, {"paused", false}, {"vaultId", "vault-1"},
          {"vaultHeader", json::array({"yorl-work-config-vault", 2, "vault-1", "AES-256-GCM",
                                       {{"algorithm", "argon2id"}, {"memoryKib", 65536}, {"iterations", 3},
                                        {"parallelism", 1}, {"salt", "c2FsdHNhbHRzYWx0c2FsdA=="}},
                                       "bm9uY2Vub25jZQ==", "a2V5"})},
          {"projectMappings", {{"project:z", "/work/z"}, {"project:a", "/work/a"}}},
          {"projectGroupMappings", {{"project-group:g", {"/work/g1", "/work/g2"}}, {"project-group:h", {"/work/h"}}}},
          {"extra", {{"kept", false}}}};
}

class ConfigSync : public ConfigSyncHost {
 protected:
  // Must match the layout the host uses under its data folder, or files written here by hand would
  // go unnoticed.
  std::string state_dir() const { return data() + "/config-sync/s3/" + kStateId; }
};

TEST_F(ConfigSync, UnconfiguredDevice) {
  start_host(data());
  // The whole report is compared, so an additional member such as an endpoint or a preview would
  // fail the test as surely as a wrong value.
  const json fresh = {{"automaticSync", false},
                      {"categories", {{"application", true}, {"automation", true}, {"credentials", false},
                                      {"instructions", true}, {"mcp", true}, {"memory", false}, {"plugins", true},
                                      {"providers", true}, {"skills", true}, {"subagents", true}}},
                      {"configured", false}, {"enabled", false}, {"includeMemory", false}, {"includeSecrets", false},
                      {"locked", false}, {"mappings", json::array()}, {"mode", "sync"}, {"pathStyle", true},
                      {"paused", false}, {"pendingApprovals", json::array()}, {"status", "notConfigured"}};
  EXPECT_EQ(result("configSync.getState"), fresh);
  // Disconnecting a device that was not set up is no error, and repeating it gives the same report
  // as getState.
  EXPECT_EQ(result("configSync.disconnect"), fresh);
  EXPECT_EQ(result("configSync.disconnect"), fresh);
  // Method names are matched by exact case, and an unknown one is answered by this family with its
  // own error code.
  expect_error(call("configSync.getstate"), 1002, "CONFIG_SYNC_INVALID", "CONFIG_SYNC_INVALID: unknown config sync method");
  expect_error(call("configSync.pause", {{"paused", true}}), 1002, "CONFIG_SYNC_INVALID",
               "CONFIG_SYNC_INVALID: sync is not configured");
}

// A member that is missing or of another type is answered in the family's words, whatever
// the device holds: these come before the settings, the vault and the bucket are reached.
TEST_F(ConfigSync, MissingAndMistypedMembersAreAnsweredInTheFamilysWords) {
  start_host(data());
  // No settings are stored, so a row that passed its member checks would get a different answer.
  // In the second mapProject row the number, the blank text and the null path count for nothing,
  // which leaves zero paths. The last row sends an array as params, which is read as an object
  // with no members.
  const std::tuple<std::string, json, std::string> cases[] = {
      {"configSync.unlock", {{"backupPassword", 5}}, "backup password is required"},
      {"configSync.changePassword", {{"currentPassword", "correct horse"}}, "new backup password is required"},
      {"configSync.changePassword", {{"currentPassword", "correct horse"}, {"newPassword", "short"}},
       "new backup password must be at least 8 characters"},
      {"configSync.restore", {{"revisionId", json::array()}}, "revisionId is required"},
      {"configSync.approve", {{"digest", "d"}}, "approvalId is required"},
      {"configSync.reject", {{"approvalId", "a"}, {"digest", nullptr}}, "approval digest is required"},
      {"configSync.mapProject", {{"logicalId", 5}, {"path", "/tmp"}}, "mapping logicalId is required"},
      {"configSync.mapProject", {{"logicalId", "p"}, {"paths", {5, " "}}, {"path", nullptr}},
       "one to thirty-two mapping paths are required"},
      {"configSync.configure", {{"backupPassword", 5}}, "backup password must be text"},
      {"configSync.configure", {{"backupPassword", "short"}}, "backup password must be at least 8 characters"},
      {"configSync.test", {{"region", 5}}, "region must be text"},
      {"configSync.test", {{"pathStyle", "yes"}}, "pathStyle must be a boolean"},
      {"configSync.test", json::array(), "S3 endpoint, region, bucket and access key ID are required"},
  };
  for (const auto& [method, params, message] : cases) {
    // Names the failing row, since the rows share a single expectation line.
    SCOPED_TRACE(method + " " + params.dump());
    expect_error(call(method, params), 1002, "CONFIG_SYNC_INVALID", "CONFIG_SYNC_INVALID: " + message);
  }
}

TEST_F(ConfigSync, SyncNowAnswersARunThatCannotStartAndRecordsItsRetryTime) {
  start_host(data());
  auto [notes, answer] = sync_now();
  expect_error(answer, 1002, "CONFIG_SYNC_INVALID", "CONFIG_SYNC_INVALID: sync is not configured");
  // An ASSERT, because notes.back() on an empty list would be undefined.
  ASSERT_EQ(notes.size(), 2u);  // the run's start, then the failure
  for (const auto& n : notes) EXPECT_EQ(n["method"], "configSync.changed");
  EXPECT_EQ(notes.back()["params"]["status"], "notConfigured");

  store(settings_row());  // no vault key here: locked
  // The least delay doubles with each failure: 1000 << 1 is 2000 ms after the first and 1000 << 2
  // is 4000 ms after the second. With the slack allowed above that, the windows are 2000 to 13000
  // ms and 4000 to 15000 ms. The row was stored afresh, so the unconfigured run before it does not
  // count.
  for (std::uint32_t failures = 1; failures <= 2; ++failures) {
    // Taken before the request, so a slow run can lengthen the measured delay but not shorten it,
    // and the lower bound holds on a busy machine.
    const std::int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch()).count();
    std::tie(notes, answer) = sync_now();
    expect_error(answer, 1001, "CONFIG_SYNC_LOCKED", "CONFIG_SYNC_LOCKED: backup vault is locked");
    EXPECT_EQ(notes.size(), 2u);
    json stored = json::parse(stored_row());
    EXPECT_EQ(stored["retryCount"], failures);
    EXPECT_EQ(stored["lastError"], "CONFIG_SYNC_LOCKED: backup vault is locked");
    // The stored code goes without the CONFIG_SYNC_ prefix that the answers carry.
    EXPECT_EQ(stored["lastErrorCode"], "LOCKED");
    const std::int64_t delay = base::parse_rfc3339_ms(stored["nextRetryAt"].get<std::string>()) - before;
    EXPECT_GE(delay, 1000 << failures) << stored["nextRetryAt"];
    EXPECT_LT(delay, (1000 << failures) + 6000 + 5000) << stored["nextRetryAt"];
  }

  // A fresh row without the failure fields. The vault key is still absent, so the answer also
  // shows that a pause is noticed before the lock: a plain result instead of an error.
  auto row = settings_row();
  row["paused"] = true;
  store(row);
  std::tie(notes, answer) = sync_now();
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(answer["result"]["status"], "paused");
  // One notice instead of two, because no run begins.
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0]["method"], "configSync.changed");
  // Indexing a non-const json inserts null for a missing key, so this accepts an absent lastRunAt
  // as well as a null one.
  EXPECT_TRUE(json::parse(stored_row())["lastRunAt"].is_null());
}

TEST_F(ConfigSync, SyncNowBacksUpThisDeviceWithProgressAndThenFindsNothingToUpload) {
  auto& s3 = LocalS3::shared();
  // The server is shared, and this fixture does not clear its fault rules in a SetUp of its own.
  s3.clear_faults();
  start_host(data());
  auto row = settings_row();
  // Points the sample row at the local bucket. update() replaces whole top-level members, so the
  // empty objects drop the sample mappings, whose /work folders this test does not create.
  row.update(json{{"endpoint", s3.endpoint()}, {"region", "us-east-1"}, {"bucket", kS3Bucket},
                  {"prefix", "blackbox-run"}, {"accessKeyId", kS3AccessKey}, {"pathStyle", true}, {"mode", "backup"},
                  {"projectMappings", json::object()}, {"projectGroupMappings", json::object()}});
  store(row);
  // The stored value is itself JSON text, hence the dump(). The session token is written as an
  // explicit null.
  const json credentials = {{"secretAccessKey", kS3Secret}, {"sessionToken", nullptr}};
  ASSERT_TRUE(result("secrets.set", {{"secretRef", std::string("secret:config-sync:s3:") + kStateId + ":connection"},
                                     {"value", credentials.dump()}})["ok"]);
  // The run needs both secrets: the connection to sign its requests, and the vault key because a
  // device without it counts as locked.
  ASSERT_TRUE(result("secrets.set", {{"secretRef", "secret:config-sync:vault-1:vault-key"},
                                     {"value", "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1="}})["ok"]);

  const std::size_t mark = s3.mark();
  auto [notes, answer] = sync_now();
  ASSERT_TRUE(answer.contains("result")) << answer.dump();
  EXPECT_EQ(answer["result"]["status"], "upToDate");
  ASSERT_GE(notes.size(), 3u);
  EXPECT_EQ(notes.front()["method"], "configSync.changed");
  // The parentheses keep the macro from splitting the braced value at its commas. The first
  // progress notice reports the capture phase with its counters at zero, before anything has been
  // measured.
  EXPECT_EQ(notes[1], (json{{"jsonrpc", "2.0"}, {"method", "configSync.progress"},
                            {"params", {{"bytesDone", 0}, {"bytesTotal", 0}, {"done", 0}, {"phase", "capture"},
                                        {"total", 0}}}}));
  EXPECT_EQ(notes.back()["method"], "configSync.changed");
  int head_writes = 0;
  for (auto& r : s3.requests(mark)) {
    EXPECT_TRUE(r["signature_ok"].get<bool>()) << r;
    // The head is what this counts, at its place under vault/ and the vault's id. One run may
    // write it once, whatever number of other objects it uploads.
    if (r["method"] == "PUT" && r["path"].get<std::string>().ends_with("/vault/vault-1/backup-head")) ++head_writes;
  }
  EXPECT_EQ(head_writes, 1);
  const json stored = json::parse(stored_row());
  EXPECT_TRUE(stored["lastRevisionId"].is_string());
  EXPECT_TRUE(stored["lastSuccessAt"].is_string());

  // A new mark separates the second run. With nothing changed it may read but not write, and it
  // keeps the revision of the first.
  const std::size_t again = s3.mark();
  std::tie(notes, answer) = sync_now();
  EXPECT_EQ(answer["result"]["status"], "upToDate") << answer.dump();
  for (auto& r : s3.requests(again)) EXPECT_EQ(r["method"], "GET") << r;
  EXPECT_EQ(json::parse(stored_row())["lastRevisionId"], stored["lastRevisionId"]);
}

TEST_F(ConfigSync, StoredSettingsThatDoNotLoad) {
  start_host(data());
  auto row = settings_row();
  // The row is complete apart from its version, so the refusal comes from the version alone.
  row["version"] = 2;
  store(row);
  expect_error(call("configSync.getState"), 1002, "CONFIG_SYNC_UNSUPPORTED",
               "CONFIG_SYNC_UNSUPPORTED: unsupported local sync settings");
  row = settings_row();
  // A known version with a required member missing is reported as an internal decoding error.
  // Neither case falls back to "notConfigured", which would hide a damaged setup from the user.
  row.erase("prefix");
  store(row);
  expect_error(call("configSync.getState"), 1000, "INTERNAL", "decode config sync settings");
  // Pausing loads the settings first, so it meets the same error before it could write the row
  // back.
  expect_error(call("configSync.pause"), 1000, "INTERNAL", "decode config sync settings");
}

TEST_F(ConfigSync, LockedDevicePausesAndRewritesItsSettings) {
  start_host(data());
  store(settings_row());
  json state = result("configSync.getState");
  EXPECT_EQ(state["status"], "locked");
  EXPECT_EQ(state["locked"], true);
  EXPECT_EQ(state["configured"], true);
  EXPECT_EQ(state["bucket"], "b");
  // "themes" is dropped although the row sets it to true, while the false for "mcp" is kept.
  EXPECT_EQ(state["categories"], (json{{"mcp", false}}));
  // The sample row comes without a vault key, and a locked device offers no preview.
  EXPECT_FALSE(state.contains("preview"));
  // The list is in byte order, where '-' comes before ':' and so project-group: before project:. A
  // mapping with one folder is reported as "path" even when it is stored as a list; two folders
  // give "paths".
  EXPECT_EQ(state["mappings"], (json::array({{{"logicalId", "project-group:g"}, {"paths", {"/work/g1", "/work/g2"}}},
                                             {{"logicalId", "project-group:h"}, {"path", "/work/h"}},
                                             {{"logicalId", "project:a"}, {"path", "/work/a"}},
                                             {{"logicalId", "project:z"}, {"path", "/work/z"}}})));

  // Anything but a boolean counts as a request to pause, the text "false" included, and so does a
  // missing member. Repeating the pause changes nothing.
  for (json params : {json{{"paused", "false"}}, json{{"paused", nullptr}}, json::object()}) {
    json paused = result("configSync.pause", params);
    EXPECT_EQ(paused["status"], "paused") << params.dump();
    EXPECT_EQ(paused["paused"], true);
  }
  const std::string text = stored_row();
  json stored = json::parse(text);
  EXPECT_EQ(text, stored.dump());  // compact, members in byte order
  // The host writes its full set of members, including those the sample row lacks. Adding or
  // removing a stored setting changes this number.
  EXPECT_EQ(stored.size(), 35u);
  EXPECT_FALSE(stored.contains("extra"));
  EXPECT_EQ(stored["categories"], (json{{"mcp", false}}));
  // The positional array has been rewritten as an object, and the check on memoryKib shows that
  // the nested values came through.
  EXPECT_TRUE(stored["vaultHeader"].is_object());
  EXPECT_EQ(stored["vaultHeader"]["kdf"]["memoryKib"], 65536);
  EXPECT_TRUE(stored["lastRunAt"].is_null());
  EXPECT_EQ(stored["retryCount"], 0);
  EXPECT_EQ(stored["resolvedConflicts"], json::array());
  // A real false resumes. The lock shows again, because "paused" had merely taken its place in the
  // status.
  EXPECT_EQ(result("configSync.pause", {{"paused", false}})["status"], "locked");
}

TEST_F(ConfigSync, UnlockedDeviceReadsItsPendingFileWithinLimits) {
  start_host(data());
  store(settings_row());
  // Storing the vault key is all it takes to unlock; no password is derived here.
  ASSERT_TRUE(result("secrets.set", {{"secretRef", "secret:config-sync:vault-1:vault-key"},
                                     {"value", "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1="}})["ok"]);
  json state = result("configSync.getState");
  EXPECT_EQ(state["locked"], false);
  EXPECT_EQ(state["status"], "localChangesPending");
  EXPECT_TRUE(state.contains("preview"));

  const std::string pending = state_dir() + "/pending.bin";
  // Twelve bytes are refused as too short, while twenty get past the length check and fail at
  // authentication, so the two sizes reach different errors.
  write_file(pending, std::string(12, 'x'));
  expect_error(call("configSync.getState"), 1002, "CONFIG_SYNC_CRYPTO", "CONFIG_SYNC_CRYPTO: encrypted object is truncated");
  write_file(pending, std::string(20, 'x'));
  expect_error(call("configSync.getState"), 1002, "CONFIG_SYNC_CRYPTO", "CONFIG_SYNC_CRYPTO: authentication failed");
  // resize_file needs an existing file, so an empty one is written first. 67108865 is 64 * 1024 *
  // 1024 + 1, one byte over 64 MiB.
  write_file(pending, "");
  std::filesystem::resize_file(pending, 67108865);  // sparse: nothing of it is ever read
  expect_error(call("configSync.getState"), 1002, "CONFIG_SYNC_LIMIT_EXCEEDED",
               "CONFIG_SYNC_LIMIT_EXCEEDED: local sync state is too large");
  // The refusal leaves the oversized file as it is, neither cut nor deleted.
  EXPECT_EQ(std::filesystem::file_size(pending), 67108865u);
}

TEST_F(ConfigSync, DisconnectForgetsTheSetUpButKeepsRecoveryPoints) {
  start_host(data());
  store(settings_row());
  const std::string connection = std::string("secret:config-sync:s3:") + kStateId + ":connection";
  const std::string vault_key = "secret:config-sync:vault-1:vault-key";
  ASSERT_TRUE(result("secrets.set", {{"secretRef", connection}, {"value", R"({"secretAccessKey":"s","sessionToken":null})"}})["ok"]);
  ASSERT_TRUE(result("secrets.set", {{"secretRef", vault_key}, {"value", "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1="}})["ok"]);
  const std::string recovery = state_dir() + "/recovery-0b9f5a52-7c1d-4c3e-9a57-2f1e8f0c1d2e.bin";
  // The contents are plain text that no key opens. Disconnect still succeeds, so it must remove
  // these files without reading them.
  for (const auto& name : {"base.bin", "pending.bin"}) write_file(state_dir() + "/" + name, "sealed");
  write_file(recovery, "sealed");

  json state = result("configSync.disconnect");
  EXPECT_EQ(state["status"], "notConfigured");
  EXPECT_EQ(stored_row(), "");
  // Both secrets have to go. With a vault key left behind, the device would keep access to a vault
  // it no longer uses.
  EXPECT_EQ(result("secrets.has", {{"secretRef", connection}}), (json{{"has", false}}));
  EXPECT_EQ(result("secrets.has", {{"secretRef", vault_key}}), (json{{"has", false}}));
  EXPECT_FALSE(std::filesystem::exists(state_dir() + "/base.bin"));
  EXPECT_FALSE(std::filesystem::exists(state_dir() + "/pending.bin"));
  // The recovery file shares the folder with the two deleted ones, so disconnect may not simply
  // remove the whole folder.
  EXPECT_TRUE(std::filesystem::exists(recovery));
}

}  // namespace
}  // namespace host::test

namespace host::test {
namespace {

// An unlocked device whose home folder is the test's: getState captures what lies there.
class ConfigSyncCapture : public ConfigSync {
 protected:
  std::string home() const { return tmp_ / "home"; }
  // Not a SetUp: a test calls it itself. The ASSERTs inside end this helper and not the test,
  // which then runs on with a failure recorded.
  void start() {
    std::filesystem::create_directories(home());
    // The process is created here by hand so that HOME points into the test's folder; otherwise a
    // capture would look at the files of whoever runs the tests. For the same reason the handshake
    // is sent from here.
    host_ = std::make_unique<HostProcess>(HostOptions{{{"YORL_VODE_DATA_DIR", data()}, {"HOME", home()},
                                                       {"YORL_VODE_AGENTS_DIR", std::nullopt}}, {}, {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
    json row = settings_row();
    // Replaces the category map of the sample row. Instructions are not among the four switched
    // off, and they are what the test below looks at.
    row["categories"] = {{"mcp", false}, {"skills", false}, {"subagents", false}, {"providers", false}};
    store(row);
    ASSERT_TRUE(result("secrets.set", {{"secretRef", "secret:config-sync:vault-1:vault-key"},
                                       {"value", "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1="}})["ok"]);
  }
  // Reads the host's database from outside while the host runs. A missing row makes sqlite3 print
  // nothing and still exit with 0, so the parse then throws; call this after a getState has
  // recorded a project.
  json identities() {
    const std::string out = tmp_ / "ids.txt";
    const std::string command = "sqlite3 '" + data() + "/kiv.sqlite' \"SELECT value_json FROM kv WHERE ns = "
                                "'configSyncIdentities' AND key = 'projects'\" > '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return json::parse(read_all(out));
  }
};

TEST_F(ConfigSyncCapture, ProjectInstructionsNeedAMappingAndKeepTheirLogicalId) {
  start();
  const std::string folder = tmp_ / "work";
  std::filesystem::create_directories(folder);
  write_file(folder + "/AGENTS.md", "Keep tests lean.\n");
  // The project must be known to the host before the capture. Its folder is in none of the sample
  // mappings, which is why the preview counts one mapping as required.
  const json project = result("projects.create", {{"path", folder}})["project"];

  json state = result("configSync.getState");
  ASSERT_TRUE(state.contains("preview")) << state.dump();
  EXPECT_EQ(state["preview"]["mappingRequired"], 1) << state["preview"].dump();
  const json ids = identities();
  ASSERT_EQ(ids.size(), 1u) << ids.dump();
  const std::string logical = ids.begin().value();
  EXPECT_TRUE(logical.starts_with("project:")) << logical;
  // The recorded object maps the project's id, written as JSON text, to its logical id.
  EXPECT_EQ(ids.begin().key(), project["id"].dump());
  // A second capture must reuse the recorded id. A new one each time would make the same project
  // look like a different one to other devices.
  result("configSync.getState");
  EXPECT_EQ(identities(), ids);

  // A linked global file is never read; bytes that are not UTF-8 refuse the capture.
  write_file(tmp_ / "elsewhere.md", "not mine");
  std::filesystem::create_directories(home() + "/.kiv/agent");
  std::filesystem::create_symlink(tmp_ / "elsewhere.md", home() + "/.kiv/agent/AGENTS.md");
  // The count is the same as before the link was made, so the linked file was passed over without
  // an error.
  EXPECT_EQ(result("configSync.getState")["preview"]["supported"], state["preview"]["supported"]);
  // A lone 0xE9 byte opens a three-byte UTF-8 sequence that does not follow. The whole getState
  // fails, not just the entry for this file.
  write_file(folder + "/AGENTS.md", "caf\xe9");
  expect_error(call("configSync.getState"), 1002, "CONFIG_SYNC_INVALID",
               "CONFIG_SYNC_INVALID: instruction file is not UTF-8");
}

}  // namespace
}  // namespace host::test

namespace host::test {
namespace {

// A merged revision left "applying" in pending.bin, sealed here as the engine seals it: the
// next getState finishes the apply through the stores.
class ConfigSyncApply : public ConfigSync {
 protected:
  config_sync::crypto::Key key{};
  void SetUp() override {
    // The same bytes as the vault key handed to secrets.set below. If the two differ, the host
    // cannot open what seal() writes and the tests fail with an authentication error.
    for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
    start_host(data());
    store(settings_row());
    ASSERT_TRUE(result("secrets.set", {{"secretRef", "secret:config-sync:vault-1:vault-key"},
                                       {"value", "AAUIAtANDqtOTPzRFC1OWrPPAwXKESOQNOeeKrhjHt1="}})["ok"]);
  }
  // Built by the program's own function, so the digest is computed the way the host does it; the
  // approval tests send that digest back.
  static records::PortableEntity entity(std::string domain, std::string id, json payload, bool secret = false) {
    return config_sync::domains::portable_entity_from_owned(domain, id, id, std::move(payload), secret, secret, false, {});
  }
  static records::PendingBundle bundle(const std::vector<records::PortableEntity>& before,
                                       std::vector<records::PortableEntity> after) {
    records::PendingBundle b;
    // The fields are set by position, so a change in their order in RevisionManifest must be
    // followed here and in the line below.
    b.manifest = {"yorl-work-config-revision", 1, "rev-2", {}, "2026-12-01T00:00:00+00:00", std::move(after), {}};
    // What the device held when the bundle was staged. The host compares it with the current state
    // to tell a local edit from a value it may replace.
    b.localBefore = records::RevisionManifest{"yorl-work-config-revision", 1, "", {}, "", before, {}};
    // "applying" is what makes the next getState take up the apply; the approval tests replace it
    // with "staged".
    b.journalState = "applying";
    // The same id as in the manifest. It comes back as lastRevisionId once the apply has finished.
    b.remoteRevisionId = "rev-2";
    return b;
  }
  // The label and the vault id must be those the host uses for this file, or it would refuse the
  // contents. The host reads the file afresh on its next request, so no restart is needed.
  void seal(const records::PendingBundle& b) {
    auto sealed = config_sync::crypto::encrypt_object(key, config_sync::crypto::kPendingLabel, "vault-1",
                                                      config_sync::engine::write_pending_bundle_text(b));
    ASSERT_TRUE(sealed);
    write_file(state_dir() + "/pending.bin", *sealed);
  }
  void stage(const std::vector<records::PortableEntity>& before, std::vector<records::PortableEntity> after) {
    seal(bundle(before, std::move(after)));
  }
  // Reads the stored row itself, including members such as "window" that are not part of the
  // portable entity.
  json app_document() {
    const std::string out = tmp_ / "app.txt";
    const std::string command =
        "sqlite3 '" + data() + "/kiv.sqlite' \"SELECT value_json FROM kv WHERE ns = 'app' AND key = 'app'\" > '" + out + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return json::parse(read_all(out));
  }
};

TEST_F(ConfigSyncApply, AnotherDevicesRevisionIsWrittenThroughTheStores) {
  // "window" stands for a setting that does not travel between devices: it appears in neither
  // entity below and must survive the apply.
  sql("INSERT INTO kv (ns, key, value_json, updated_at) VALUES ('app', 'app', '{\\\"theme\\\":\\\"dark\\\",\\\"window\\\":\\\"kept\\\"}', 0)");
  const auto here = entity("application", "application", {{"theme", "dark"}});
  const auto merged = entity("application", "application", {{"language", "de"}});
  stage({here}, {merged,
                 entity("automation", "automation:t1", {{"id", "t1"}, {"title", "Report"}, {"prompt", "p"},
                                                        {"cadence", "manual"}, {"enabled", true}}, true),
                 entity("providers", "provider:remote", {{"name", "Remote"}, {"baseUrl", "https://x.test/v1"}}, true)});
  // This request does the applying; staging by itself changes nothing but the file.
  json state = result("configSync.getState");
  EXPECT_EQ(state["lastRevisionId"], "rev-2") << state.dump();
  EXPECT_EQ(state["pendingApprovals"], json::array());
  EXPECT_FALSE(std::filesystem::exists(state_dir() + "/pending.bin"));
  EXPECT_TRUE(std::filesystem::exists(state_dir() + "/base.bin"));
  // Three effects in one document: "theme" was in the earlier entity and not in the merged one, so
  // it is removed; "language" is added; "window" is left alone.
  EXPECT_EQ(app_document(), (json{{"language", "de"}, {"window", "kept"}}));
  const json tasks = result("scheduled.list")["tasks"];
  ASSERT_EQ(tasks.size(), 1u);
  // The revision says enabled, but an automation from another device arrives switched off, as does
  // the provider below, so neither starts acting here by itself.
  EXPECT_EQ(tasks[0]["enabled"], false);
  const json provider = result("providers.get", {{"id", "remote"}})["provider"];
  EXPECT_EQ(provider["enabled"], false);
  EXPECT_EQ(provider["hasSecret"], false);

  // A preference naming a provider this device lacks waits for the user; the rest applies.
  stage({merged}, {entity("application", "application", {{"language", "fr"}, {"defaultProviderId", "nobody"}}),
                   entity("plugins", "plugin:p", {{"id", "p"}, {"name", "P"}}, true)});
  state = result("configSync.getState");
  // An ASSERT, because the lines below index the first approval.
  ASSERT_EQ(state["pendingApprovals"].size(), 1u) << state.dump();
  EXPECT_EQ(state["pendingApprovals"][0]["reason"], "dependency");
  EXPECT_EQ(state["pendingApprovals"][0]["domain"], "application");
  EXPECT_EQ(state["status"], "awaitingActivation");
  // The entity waits as a whole: "language" could have been applied without the missing provider,
  // yet it stays "de".
  EXPECT_EQ(app_document(), (json{{"language", "de"}, {"window", "kept"}}));
  // A plugin is applied as an intent in the settings row, under its bare id "p" instead of the
  // entity id "plugin:p".
  EXPECT_TRUE(json::parse(stored_row())["pluginIntents"].contains("p"));
}

}  // namespace
}  // namespace host::test

namespace host::test {
namespace {

// Approvals a run left waiting in pending.bin, settled by the user.
class ConfigSyncApprovals : public ConfigSyncApply {
 protected:
  // A bundle already applied as far as it could be, each listed entity waiting for the user.
  void stage_waiting(const std::vector<records::PortableEntity>& before, std::vector<records::PortableEntity> after,
                     const std::vector<std::pair<std::string, records::PortableEntity>>& waiting) {
    auto b = bundle(before, std::move(after));
    // "staged" keeps a getState from resuming the apply, so the approvals stay until a request
    // settles them.
    b.journalState = "staged";
    // Each waiting entity must also be in the after list, since that list is what an approval
    // applies.
    for (const auto& [id, e] : waiting) b.approvals.push_back({id, e, "securityChange", false});
    seal(b);
  }
  std::string pending_bytes() { return read_all(state_dir() + "/pending.bin"); }
  // A settling request sends "configSync.changed" with the report it then answers.
  json settle(const std::string& method, const std::string& approval_id, const records::PortableEntity& e) {
    // Drawn from the fixture's own counter, so the id does not collide with those of other
    // requests.
    const int id = ++id_;
    host_->send_json({{"jsonrpc", "2.0"}, {"id", id}, {"method", method},
                      {"params", {{"approvalId", approval_id}, {"digest", e.digest}}}});
    std::vector<json> notes;
    // The notices that arrive before the answer are collected in notes. On a timeout the answer
    // becomes an empty object, and the expectations below fail without a crash.
    const json answer = host_->read_answer(id, std::chrono::seconds(60), &notes).value_or(json::object());
    // The settlement's own notice is the last before its answer.
    const json note = notes.empty() ? json::object() : notes.back();
    EXPECT_EQ(note.value("method", ""), "configSync.changed") << note.dump();
    EXPECT_TRUE(answer.contains("result")) << answer.dump();
    // The notice and the answer carry the same report, so a client that merely listens ends up
    // with the same state as the one that asked.
    EXPECT_EQ(note.value("params", json()), answer.value("result", json()));
    return answer.value("result", json::object());
  }
  static records::PortableEntity plugin(const std::string& id, const std::string& name) {
    return entity("plugins", "plugin:" + id, {{"id", id}, {"name", name}}, true);
  }
};

TEST_F(ConfigSyncApprovals, RefusedSettlementsWriteNothing) {
  const auto p = plugin("p", "P");
  struct Case {
    std::string method;
    json params;
    int code;
    std::string error_code, message;
  };
  // There is no pending file yet. The rows pin the order of the checks, approvalId, then digest,
  // then the file, and a missing file is worded "no longer pending".
  const std::vector<Case> before_staging{
      {"configSync.approve", json::object(), 1002, "CONFIG_SYNC_INVALID", "CONFIG_SYNC_INVALID: approvalId is required"},
      {"configSync.reject", {{"approvalId", 5}, {"digest", "d"}}, 1002, "CONFIG_SYNC_INVALID",
       "CONFIG_SYNC_INVALID: approvalId is required"},
      {"configSync.approve", {{"approvalId", "a1"}}, 1002, "CONFIG_SYNC_INVALID",
       "CONFIG_SYNC_INVALID: approval digest is required"},
      {"configSync.approve", {{"approvalId", "a1"}, {"digest", p.digest}}, 1002, "CONFIG_SYNC_INVALID",
       "CONFIG_SYNC_INVALID: approval is no longer pending"},
      {"configSync.reject", {{"approvalId", "a1"}, {"digest", p.digest}}, 1002, "CONFIG_SYNC_INVALID",
       "CONFIG_SYNC_INVALID: approval is no longer pending"},
  };
  // Has to run before the bundle is staged, or the last two rows would find approval a1 waiting.
  for (const auto& c : before_staging) expect_error(call(c.method, c.params), c.code, c.error_code, c.message);

  stage_waiting({}, {p}, {{"a1", p}});
  const std::string sealed = pending_bytes();
  const std::string row = stored_row();
  // With a file present an unknown id is worded "not pending", and a known id with another digest
  // is a conflict (1008). The digest ties the user's choice to the content that was shown.
  const std::vector<Case> staged{
      {"configSync.approve", {{"approvalId", "a9"}, {"digest", p.digest}}, 1002, "CONFIG_SYNC_INVALID",
       "CONFIG_SYNC_INVALID: approval is not pending"},
      {"configSync.reject", {{"approvalId", "a9"}, {"digest", p.digest}}, 1002, "CONFIG_SYNC_INVALID",
       "CONFIG_SYNC_INVALID: approval is not pending"},
      {"configSync.approve", {{"approvalId", "a1"}, {"digest", "stale"}}, 1008, "CONFIG_SYNC_CONFLICT",
       "CONFIG_SYNC_CONFLICT: approval digest is stale"},
      {"configSync.reject", {{"approvalId", "a1"}, {"digest", "stale"}}, 1008, "CONFIG_SYNC_CONFLICT",
       "CONFIG_SYNC_CONFLICT: approval digest is stale"},
  };
  for (const auto& c : staged) expect_error(call(c.method, c.params), c.code, c.error_code, c.message);
  // Comparing the bytes on disk shows that a refused request did not rewrite the sealed file.
  EXPECT_EQ(pending_bytes(), sealed);
  EXPECT_EQ(stored_row(), row);

  // The same request would be valid on an unlocked device. Without the key the bundle cannot be
  // opened, so the lock is reported first.
  ASSERT_TRUE(result("secrets.delete", {{"secretRef", "secret:config-sync:vault-1:vault-key"}}).is_object());
  expect_error(call("configSync.approve", {{"approvalId", "a1"}, {"digest", p.digest}}), 1001, "CONFIG_SYNC_LOCKED",
               "CONFIG_SYNC_LOCKED: backup vault is locked");
}

TEST_F(ConfigSyncApprovals, RejectingRemembersTheDigestAndApprovingApplies) {
  const auto p = plugin("p", "P");
  const auto q = plugin("q", "Q");
  stage_waiting({}, {p, q}, {{"a1", p}, {"a2", q}});

  // Rejects the second of two approvals, so the file and the first approval have to remain.
  json state = settle("configSync.reject", "a2", q);
  ASSERT_EQ(state["pendingApprovals"].size(), 1u) << state.dump();
  EXPECT_EQ(state["pendingApprovals"][0]["id"], "a1");
  // The key joins the domain and the entity id, and the value is the digest, so what is remembered
  // is the rejection of this exact content.
  EXPECT_EQ(json::parse(stored_row())["dismissed"], (json{{"plugins:plugin:q", q.digest}}));
  // Settling one approval must not apply the one still waiting.
  EXPECT_FALSE(json::parse(stored_row())["pluginIntents"].contains("p"));

  // The last approval settles the bundle: the entity is applied, the revision is recorded and the
  // file is removed. The plugin rejected before stays out even though it is in the manifest.
  state = settle("configSync.approve", "a1", p);
  EXPECT_EQ(state["pendingApprovals"], json::array()) << state.dump();
  EXPECT_EQ(state["lastRevisionId"], "rev-2");
  EXPECT_FALSE(std::filesystem::exists(state_dir() + "/pending.bin"));
  const json intents = json::parse(stored_row())["pluginIntents"];
  EXPECT_TRUE(intents.contains("p")) << intents.dump();
  EXPECT_FALSE(intents.contains("q")) << intents.dump();

  // Rejecting the last approval removes the file; the entity is not applied.
  const auto r = plugin("r", "R");
  stage_waiting({}, {r}, {{"a3", r}});
  EXPECT_EQ(settle("configSync.reject", "a3", r)["pendingApprovals"], json::array());
  EXPECT_FALSE(std::filesystem::exists(state_dir() + "/pending.bin"));
  EXPECT_FALSE(json::parse(stored_row())["pluginIntents"].contains("r"));
}

TEST_F(ConfigSyncApprovals, ApprovingOneSideOfAConflictTurnsDownTheOther) {
  // Two entities with the same inner id "c", told apart by the endings :local and :remote. They
  // are the two sides of one conflict, of which one can be kept.
  const auto here = entity("plugins", "plugin:c:local", {{"id", "c"}, {"name", "Here"}}, true);
  const auto there = entity("plugins", "plugin:c:remote", {{"id", "c"}, {"name", "There"}}, true);
  stage_waiting({}, {here, there}, {{"a1", here}, {"a2", there}});
  // Approving a1 empties the list although a2 was not mentioned, and a2 is remembered as rejected.
  EXPECT_EQ(settle("configSync.approve", "a1", here)["pendingApprovals"], json::array());
  const json row = json::parse(stored_row());
  EXPECT_EQ(row["dismissed"], (json{{"plugins:plugin:c:remote", there.digest}}));
  // The intent is filed under the plain id "c", without the ending that marks the side.
  EXPECT_EQ(row["pluginIntents"]["c"]["name"], "Here");
  EXPECT_FALSE(std::filesystem::exists(state_dir() + "/pending.bin"));
}

// The choice is stored before the apply starts: an apply that fails keeps the turned-down
// side and sends no notice.
TEST_F(ConfigSyncApprovals, AFailedApplyKeepsTheChoice) {
  const auto here = entity("plugins", "plugin:c:local", {{"id", "c"}, {"name", "Here"}}, true);
  const auto there = entity("plugins", "plugin:c:remote", {{"id", "c"}, {"name", "There"}}, true);
  // A subagent with no resource attached, which the apply refuses. It is in the manifest but not
  // in the waiting list, so nothing stops the apply from reaching it once a1 is approved.
  const auto broken = entity("subagents", "subagent:s", {{"id", "s"}, {"name", "s"}, {"description", "d"}});
  stage_waiting({}, {here, there, broken}, {{"a1", here}, {"a2", there}});
  expect_error(call("configSync.approve", {{"approvalId", "a1"}, {"digest", here.digest}}), 1002,
               "CONFIG_SYNC_INVALID", "CONFIG_SYNC_INVALID: portable entity has no resource");
  EXPECT_EQ(json::parse(stored_row())["dismissed"], (json{{"plugins:plugin:c:remote", there.digest}}));
  // The bundle stays on disk after the failure, so its entities are not lost.
  EXPECT_TRUE(std::filesystem::exists(state_dir() + "/pending.bin"));
}

// An approved entity replaces what the device holds now; an entity nobody was asked about
// keeps a local edit made after the bundle was staged.
TEST_F(ConfigSyncApprovals, ApprovalWritesTheChosenEntityAndKeepsLaterLocalEdits) {
  const auto staged_here = entity("application", "application", {{"theme", "dark"}});
  const auto merged = entity("application", "application", {{"language", "de"}});
  // "fr" matches neither the entity from staging nor the merged one, so the device has been edited
  // since.
  sql("INSERT OR REPLACE INTO kv (ns, key, value_json, updated_at) VALUES ('app', 'app', '{\\\"language\\\":\\\"fr\\\"}', 0)");
  // The application entity is the one being asked about, so the approval overrides that edit and
  // "de" is written.
  stage_waiting({staged_here}, {merged}, {{"a1", merged}});
  settle("configSync.approve", "a1", merged);
  EXPECT_EQ(app_document(), (json{{"language", "de"}}));

  sql("INSERT OR REPLACE INTO kv (ns, key, value_json, updated_at) VALUES ('app', 'app', '{\\\"language\\\":\\\"fr\\\"}', 0)");
  const auto p = plugin("p", "P");
  // Here the application entity is the same before and after, and just the plugin waits. Approving
  // the plugin gives no reason to touch the application row, so "fr" stays.
  stage_waiting({merged}, {merged, p}, {{"a2", p}});
  settle("configSync.approve", "a2", p);
  EXPECT_EQ(app_document(), (json{{"language", "fr"}}));
  EXPECT_TRUE(json::parse(stored_row())["pluginIntents"].contains("p"));
}

TEST_F(ConfigSyncApprovals, MappingsAreCheckedFoldersUnderTrimmedIds) {
  namespace fs = std::filesystem;
  const std::string a = tmp_ / "a", b = tmp_ / "b";
  fs::create_directories(a);
  fs::create_directories(b);
  write_file(tmp_ / "file.txt", "x");
  fs::create_directory_symlink(a, tmp_ / "link");
  // The host stores resolved paths, and the temporary folder may itself lie behind a symbolic
  // link, so the expected values are resolved too.
  const std::string real_a = fs::canonical(a), real_b = fs::canonical(b);
  const std::string row = stored_row();
  const auto required = "CONFIG_SYNC_INVALID: mapping logicalId is required";
  const auto count = "CONFIG_SYNC_INVALID: one to thirty-two mapping paths are required";
  struct Case {
    json params;
    std::string error_code, message;
  };
  // An id of blanks is empty after trimming, and one of 257 characters is too long. The empty
  // text, the number and the blank path leave no path at all, while 33 is one over the limit. In
  // the row with the link the first folder is fine, yet one bad path refuses the whole request.
  const std::vector<Case> refused{
      {json::object(), "CONFIG_SYNC_INVALID", required},
      {{{"logicalId", "   "}, {"path", a}}, "CONFIG_SYNC_INVALID", required},
      {{{"logicalId", std::string(257, 'x')}, {"path", a}}, "CONFIG_SYNC_INVALID", required},
      {{{"logicalId", "project:a/b"}, {"path", a}}, "CONFIG_SYNC_INVALID",
       "CONFIG_SYNC_INVALID: mapping logicalId is unsafe"},
      {{{"logicalId", "project:a\\b"}, {"path", a}}, "CONFIG_SYNC_INVALID",
       "CONFIG_SYNC_INVALID: mapping logicalId is unsafe"},
      {{{"logicalId", "project:x"}, {"paths", {"", 3}}, {"path", " "}}, "CONFIG_SYNC_INVALID", count},
      {{{"logicalId", "project:x"}, {"paths", std::vector<std::string>(33, a)}}, "CONFIG_SYNC_INVALID", count},
      {{{"logicalId", "project:x"}, {"paths", {a, tmp_ / "link"}}}, "CONFIG_SYNC_MAPPING_REQUIRED",
       "CONFIG_SYNC_MAPPING_REQUIRED: symbolic links are not valid project mappings"},
      {{{"logicalId", "project:x"}, {"path", tmp_ / "file.txt"}}, "CONFIG_SYNC_MAPPING_REQUIRED",
       "CONFIG_SYNC_MAPPING_REQUIRED: mapped path is not a folder"},
      {{{"logicalId", "project:x"}, {"path", tmp_ / "missing"}}, "CONFIG_SYNC_MAPPING_REQUIRED",
       "CONFIG_SYNC_MAPPING_REQUIRED: mapped project folder is unavailable"},
  };
  for (const auto& c : refused) expect_error(call("configSync.mapProject", c.params), 1002, c.error_code, c.message);
  EXPECT_EQ(stored_row(), row);

  // The id is trimmed to "project:x". The empty text and the number are skipped, and the other two
  // spellings resolve to the same folder, so four entries end as one path and are stored as a
  // single mapping.
  result("configSync.mapProject", {{"logicalId", "  project:x "}, {"paths", {"", 7, a + "/", " " + a}}});
  json stored = json::parse(stored_row());
  EXPECT_EQ(stored["projectMappings"]["project:x"], real_a);
  // A project-group id is stored as a list even when it has one folder.
  result("configSync.mapProject", {{"logicalId", "project-group:g"}, {"path", b}});
  stored = json::parse(stored_row());
  EXPECT_EQ(stored["projectGroupMappings"]["project-group:g"], json::array({real_b}));
  // With two folders a plain project id moves to the group mappings. Its old single entry must go,
  // or one id would have two mappings that disagree.
  const json report = result("configSync.mapProject", {{"logicalId", "project:x"}, {"paths", {a, b}}});
  stored = json::parse(stored_row());
  EXPECT_FALSE(stored["projectMappings"].contains("project:x"));
  EXPECT_EQ(stored["projectGroupMappings"]["project:x"], json::array({real_a, real_b}));
  EXPECT_TRUE(report.contains("status")) << report.dump();
}

}  // namespace
}  // namespace host::test
