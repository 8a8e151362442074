// configSync.test, configure, unlock and changePassword against a real host and the local S3:
// what reaches the bucket, what is stored, and what two devices on one prefix see.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/base/ids.hpp"
#include "blackbox/config_sync_host.hpp"
#include "services/config_sync/transport/objects.hpp"
#include "support/s3_client.hpp"

namespace host::test {
namespace {

using nlohmann::json;
namespace transport = config_sync::transport;

// Thirteen characters, well above the eight that configure and changePassword demand, so a refusal
// in a test that uses it comes from something other than length.
constexpr const char* kPassword = "correct horse";
// The header names a create-only write must list as signed: lower case, sorted and joined by
// semicolons, as AWS Signature V4 wants them. With if-none-match in the list the signature covers
// the condition itself, so it cannot be dropped on the way without the request being refused.
constexpr const char* kSignedCreate = "host;if-none-match;x-amz-content-sha256;x-amz-date";

class ConfigSyncSetup : public ConfigSyncHost {
 protected:
  // The S3 server is shared between tests, so both its fault rules and its objects outlive a test.
  // Clearing the rules and drawing a random prefix gives this test an empty place in the one
  // bucket.
  void SetUp() override {
    s3().clear_faults();
    prefix_ = "setup/" + base::new_random_uuid();
  }
  // A rule left behind would hit the requests of whichever test uses the shared server next.
  void TearDown() override { s3().clear_faults(); }
  static LocalS3& s3() { return LocalS3::shared(); }

  // Region, pathStyle and mode are left out, so calls built on this run with whatever the host
  // fills in for them.
  json connection(const std::string& prefix) const {
    return {{"endpoint", s3().endpoint()}, {"bucket", kS3Bucket}, {"accessKeyId", kS3AccessKey},
            {"secretAccessKey", kS3Secret}, {"prefix", prefix}};
  }
  // Takes params by value, so the caller's object stays as it was. A member in more replaces one
  // of the same name: with(connection(p), {{"secretAccessKey", "x"}}) changes the secret and keeps
  // the rest.
  json with(json params, const json& more) const {
    params.update(more);
    return params;
  }
  // The bucket's "header" object under a prefix, or null when it is absent.
  json remote_header(const std::string& prefix) {
    // Reads the bucket through a client of its own, past the host. These reads also pass the
    // server's fault rules and land in its request log, so take a mark or set a rule with them in
    // mind. A failed read marks the test as failed and then gives null, just as an absent header
    // does.
    auto read = transport::get_object(local_s3_client(prefix), "header");
    EXPECT_TRUE(read) << read.error().message;
    return read && *read ? json::parse((*read)->body) : json();
  }
  // Parsing throws on empty text, and the row is empty while nothing is configured. Call it after
  // a configure that succeeded; use stored_row() to check that nothing was stored.
  json settings() { return json::parse(stored_row()); }
  // The question goes through host_, so it is answered for the device held at that moment and
  // changes meaning after swap_device().
  bool has_secret(const std::string& ref) { return result("secrets.has", {{"secretRef", ref}})["has"].get<bool>(); }
  // Requests the bucket saw since `from` that wrote to the header object.
  int header_writes(std::size_t from) {
    // No status is looked at, so a PUT refused with 412 counts as well. The path is matched by its
    // end alone, under whatever prefix.
    int n = 0;
    for (const auto& r : s3().requests(from)) n += r["method"] == "PUT" && r["path"].get<std::string>().ends_with("/header");
    return n;
  }

  // A second device beside the fixture's own: requests go to whichever host_ holds.
  void swap_device() { std::swap(host_, other_); }

  std::string prefix_;
  // Empty until the first swap_device(), which parks the running host here and leaves host_ empty.
  // A test must therefore call start_host() after that first swap and before its next request;
  // later swaps exchange two running hosts.
  std::unique_ptr<HostProcess> other_;
};

TEST_F(ConfigSyncSetup, TestProvesTheBucketAndStoresNothing) {
  start_host(data());
  auto from = s3().mark();
  EXPECT_EQ(result("configSync.test", connection(prefix_)), (json{{"conditionalWrites", true}, {"ok", true}}));
  const auto log = s3().requests(from);
  // An ASSERT, because log[0] is read below and an empty log would be indexed out of range.
  ASSERT_EQ(log.size(), 8u);
  for (const auto& r : log) {
    EXPECT_TRUE(r["signature_ok"].get<bool>()) << r.dump();
    // The probe keeps to a single object key from its first request to its last.
    EXPECT_EQ(r["path"], log[0]["path"]);
    // Other requests sign other header sets, so the exact list is compared just for the
    // create-only ones.
    if (r["if_none_match"] == "*") {
      EXPECT_EQ(r["signed"], kSignedCreate);
    }
  }
  // The probe object lives in a probe/ folder under the user's prefix, apart from the "header"
  // object of a vault that may already be there.
  EXPECT_TRUE(log[0]["path"].get<std::string>().starts_with("/bk1/" + prefix_ + "/probe/"));
  EXPECT_EQ(result("configSync.getState")["status"], "notConfigured");
  EXPECT_EQ(stored_row(), "");

  auto wrong = call("configSync.test", with(connection(prefix_), {{"secretAccessKey", "not-the-secret"}}));
  EXPECT_EQ(wrong["error"]["code"], 1000);
  EXPECT_EQ(wrong["error"]["data"]["errorCode"], "CONFIG_SYNC_PERMISSION");
  // Only the start is compared: what follows the last colon is the error of the failed cleanup.
  // The first error decides the code, and the cleanup's is appended to it.
  EXPECT_TRUE(wrong["error"]["message"].get<std::string>().starts_with(
      "CONFIG_SYNC_PERMISSION: S3 write returned HTTP 403 (SignatureDoesNotMatch); probe cleanup also failed: "))
      << wrong.dump();

  // With no secret in the request and none stored on this device, the call is refused as an
  // authentication problem, not as invalid input.
  json no_secret = connection(prefix_);
  no_secret.erase("secretAccessKey");
  expect_error(call("configSync.test", no_secret), 1000, "CONFIG_SYNC_AUTH",
               "CONFIG_SYNC_AUTH: enter the S3 secret access key for this connection");

  // A server that ignores If-None-Match would let a second create overwrite the first, and two
  // devices could each believe they had made the vault. The probe has to notice this and refuse
  // such a bucket.
  s3().set_faults(json::array({{{"header", "if-none-match"}, {"action", "ignore_conditions"}}}));
  expect_error(call("configSync.test", connection(prefix_)), 1002, "CONFIG_SYNC_UNSUPPORTED",
               "CONFIG_SYNC_UNSUPPORTED: S3 storage did not prove reliable conditional writes");
  EXPECT_EQ(stored_row(), "");
}

TEST_F(ConfigSyncSetup, FirstSetUpCreatesTheVaultAndItsPlainHeader) {
  start_host(data());
  const std::string locked = "CONFIG_SYNC_LOCKED: enter the vault password to set up S3 backup";
  const struct {
    // Null stands for a member left out, so an explicit null cannot be a row of this table; it is
    // tried on its own after the loop. Empty text is treated as no password (1001), a wrong type
    // as invalid input (1002). The seven-character row lies one below the limit, and the eight
    // characters accepted further down sit exactly on it.
    json password;  // null: member absent
    int code;
    std::string error_code, message;
  } refused[] = {
      {json(), 1001, "CONFIG_SYNC_LOCKED", locked},
      {"", 1001, "CONFIG_SYNC_LOCKED", locked},
      {json::array(), 1002, "CONFIG_SYNC_INVALID", "CONFIG_SYNC_INVALID: backup password must be text"},
      {"1234567", 1002, "CONFIG_SYNC_INVALID", "CONFIG_SYNC_INVALID: backup password must be at least 8 characters"},
  };
  auto from = s3().mark();
  for (const auto& k : refused) {
    json params = connection(prefix_);
    if (!k.password.is_null()) params["backupPassword"] = k.password;
    expect_error(call("configSync.configure", params), k.code, k.error_code, k.message);
  }
  // A null that is present is answered as a wrong type, unlike an absent member, which asks for
  // the password.
  expect_error(call("configSync.configure", with(connection(prefix_), {{"backupPassword", nullptr}})), 1002,
               "CONFIG_SYNC_INVALID", "CONFIG_SYNC_INVALID: backup password must be text");
  // The password is checked before the bucket is contacted, so none of the five refusals costs a
  // request or leaves a row.
  EXPECT_EQ(s3().requests(from).size(), 0u);
  EXPECT_EQ(stored_row(), "");

  from = s3().mark();
  json state = result("configSync.configure", with(connection(prefix_), {{"backupPassword", "12345678"}}));
  EXPECT_EQ(state["status"], "localChangesPending");
  EXPECT_EQ(state["locked"], false);
  EXPECT_EQ(state["prefix"], prefix_);
  EXPECT_EQ(header_writes(from), 1);
  for (const auto& r : s3().requests(from)) EXPECT_TRUE(r["signature_ok"].get<bool>());

  const json header = remote_header(prefix_);
  ASSERT_TRUE(header.is_object());
  EXPECT_EQ(header["format"], "yorl-work-config-vault");
  EXPECT_EQ(header["version"], 2);
  EXPECT_EQ(header["cipher"], "AES-256-GCM");
  EXPECT_EQ(header["kdf"]["algorithm"], "argon2id");
  EXPECT_EQ(header["kdf"]["memoryKib"], 65536);
  EXPECT_EQ(header["kdf"]["iterations"], 3);
  EXPECT_EQ(header["kdf"]["parallelism"], 1);
  // The lengths are those of base64 text: 16 bytes take 24 characters, 12 bytes take 16, and 48
  // bytes take 64. The last is a 32-byte key followed by the 16-byte AES-GCM tag.
  EXPECT_EQ(header["kdf"]["salt"].get<std::string>().size(), 24u);
  EXPECT_EQ(header["wrapNonce"].get<std::string>().size(), 16u);
  EXPECT_EQ(header["wrappedKey"].get<std::string>().size(), 64u);
  // The header lies unencrypted in the bucket, so neither the password nor the S3 secret may show
  // up anywhere in its text.
  const std::string header_text = header.dump();
  EXPECT_EQ(header_text.find("12345678"), std::string::npos);
  EXPECT_EQ(header_text.find(kS3Secret), std::string::npos);

  const json stored = settings();
  EXPECT_EQ(stored["vaultId"], header["vaultId"]);
  // The device keeps a full copy of the header, which is what lets unlock work without the bucket.
  EXPECT_EQ(stored["vaultHeader"], header);
  EXPECT_EQ(stored_row().find(kS3Secret), std::string::npos);
  // The two secrets hang on different ids: the S3 credentials on the stateId, the vault key on the
  // vaultId. A change of state therefore moves the first and leaves the second where it is.
  EXPECT_TRUE(has_secret("secret:config-sync:s3:" + stored["stateId"].get<std::string>() + ":connection"));
  EXPECT_TRUE(has_secret("secret:config-sync:" + stored["vaultId"].get<std::string>() + ":vault-key"));
  const std::string log = host_->stderr_text();
  EXPECT_EQ(log.find("12345678"), std::string::npos);
  EXPECT_EQ(log.find(kS3Secret), std::string::npos);
}

// Two devices setting up one empty prefix: the create-only write of the header picks one
// vault, and the device that lost adopts it.
TEST_F(ConfigSyncSetup, SetUpThatLosesTheRaceForTheHeaderAdoptsTheWinner) {
  // A data folder of its own, so the two devices share the bucket and nothing else.
  start_host(tmp_ / "a");
  ASSERT_TRUE(result("configSync.configure", with(connection(prefix_), {{"backupPassword", kPassword}})).is_object());
  const json winner = remote_header(prefix_);
  swap_device();
  start_host(data());

  // The header is not there yet when this device looks, and is there when it writes.
  const json unseen = {{"method", "GET"}, {"path_contains", "/header"}, {"action", "respond"}, {"status", 404}};
  // Two 404 answers cover both looks: the device finds no header, its create-only write is refused
  // because the winner's header exists, and the look that should fetch the winner finds nothing
  // again. It must give up there without storing a half-made setup.
  s3().set_faults(json::array({with(unseen, {{"times", 2}})}));
  expect_error(call("configSync.configure", with(connection(prefix_), {{"backupPassword", kPassword}})), 1000,
               "CONFIG_SYNC_REMOTE", "CONFIG_SYNC_REMOTE: vault header disappeared during initialization");
  EXPECT_EQ(stored_row(), "");

  // With one 404 the second look gets through and returns the winner's header.
  s3().set_faults(json::array({with(unseen, {{"times", 1}})}));
  auto from = s3().mark();
  ASSERT_TRUE(result("configSync.configure", with(connection(prefix_), {{"backupPassword", kPassword}})).is_object());
  // The 412 shows that the device really lost a write. Without this count the test would also pass
  // if it had simply found the header at its first look.
  int refused = 0;
  for (const auto& r : s3().requests(from))
    refused += r["method"] == "PUT" && r["path"].get<std::string>().ends_with("/header") && r["status"] == 412;
  EXPECT_EQ(refused, 1);
  EXPECT_EQ(settings()["vaultId"], winner["vaultId"]);
  EXPECT_EQ(remote_header(prefix_), winner);
}

TEST_F(ConfigSyncSetup, DevicesOnOnePrefixShareOneVault) {
  start_host(tmp_ / "a");
  ASSERT_TRUE(result("configSync.configure", with(connection(prefix_), {{"backupPassword", kPassword}})).is_object());
  const std::string vault = remote_header(prefix_)["vaultId"];
  swap_device();
  start_host(data());

  // The mark stands before the failed attempt, so the count of zero header writes below covers the
  // wrong password as well as the join.
  auto from = s3().mark();
  auto wrong = call("configSync.configure", with(connection(prefix_), {{"backupPassword", "not the password"}}));
  expect_error(wrong, 1002, "CONFIG_SYNC_CRYPTO", "CONFIG_SYNC_CRYPTO: backup password did not open this vault");
  EXPECT_EQ(stored_row(), "");
  json joined = result("configSync.configure",
                       with(connection(prefix_), {{"backupPassword", kPassword}, {"deviceLabel", "Second"}}));
  EXPECT_EQ(joined["locked"], false);
  EXPECT_EQ(settings()["vaultId"], vault) << "the prefix's vault, not the one drawn for this device";
  EXPECT_EQ(header_writes(from), 0);

  // Without a password the stored key serves, and the state carries over while the destination stays.
  const json before = settings();
  // Members left out of configure keep their stored values, so a lone deviceLabel is a valid
  // request on a device already set up.
  EXPECT_EQ(result("configSync.configure", {{"deviceLabel", "Renamed"}})["deviceLabel"], "Renamed");
  EXPECT_EQ(settings()["stateId"], before["stateId"]);
  // Another mode is another state: the credentials move to the new one.
  EXPECT_EQ(result("configSync.configure", {{"mode", "backup"}})["mode"], "backup");
  const std::string moved = settings()["stateId"];
  EXPECT_NE(moved, before["stateId"].get<std::string>());
  // The credentials must be gone under the old stateId, or each change of mode would leave a copy
  // of the S3 secret behind.
  EXPECT_FALSE(has_secret("secret:config-sync:s3:" + before["stateId"].get<std::string>() + ":connection"));
  EXPECT_TRUE(has_secret("secret:config-sync:s3:" + moved + ":connection"));

  // Another prefix with its own vault: refused while set up here, adopted after a disconnect.
  const std::string other = prefix_ + "-other";
  // The first device leaves the shared prefix and creates a separate vault under the other one;
  // the second swap returns to the device that still uses the first vault.
  swap_device();
  result("configSync.disconnect");
  ASSERT_TRUE(result("configSync.configure", with(connection(other), {{"backupPassword", "other password"}})).is_object());
  swap_device();
  expect_error(call("configSync.configure", connection(other)), 1008, "CONFIG_SYNC_CONFLICT",
               "CONFIG_SYNC_CONFLICT: selected S3 prefix belongs to another vault; disconnect first");
  // The refused switch leaves the stored destination as it was.
  EXPECT_EQ(settings()["prefix"], prefix_);
  result("configSync.disconnect");
  ASSERT_TRUE(result("configSync.configure", with(connection(other), {{"backupPassword", "other password"}})).is_object());
  EXPECT_EQ(settings()["vaultId"], remote_header(other)["vaultId"]);
  EXPECT_NE(settings()["vaultId"], vault);

  // A header that vanished is never made again on a destination already in use.
  ASSERT_TRUE(transport::delete_object(local_s3_client(other), "header"));
  // Making a new header here would draw a new vault under a prefix whose earlier objects belong to
  // the old one.
  expect_error(call("configSync.configure", {{"deviceLabel", "Again"}}), 1000, "CONFIG_SYNC_REMOTE",
               "CONFIG_SYNC_REMOTE: configured vault header is missing; refusing to reinitialize it");
  EXPECT_TRUE(remote_header(other).is_null());
  // The default label: the last configure named none, the disconnect dropped "Renamed", and the
  // refused call did not store "Again".
  EXPECT_EQ(settings()["deviceLabel"], "This device");
}

TEST_F(ConfigSyncSetup, UnlockKeepsTheKeyOnlyForTheRightPassword) {
  start_host(data());
  // The password member is checked before the settings, so even an unconfigured device complains
  // about the null first.
  expect_error(call("configSync.unlock", {{"backupPassword", nullptr}}), 1002, "CONFIG_SYNC_INVALID",
               "CONFIG_SYNC_INVALID: backup password is required");
  expect_error(call("configSync.unlock", {{"backupPassword", kPassword}}), 1002, "CONFIG_SYNC_INVALID",
               "CONFIG_SYNC_INVALID: sync is not configured");
  ASSERT_TRUE(result("configSync.configure", with(connection(prefix_), {{"backupPassword", kPassword}})).is_object());
  const std::string key_ref = "secret:config-sync:" + settings()["vaultId"].get<std::string>() + ":vault-key";
  // Deleting the key through the secret store is how the test locks a device: the settings row and
  // its copy of the header stay in place.
  ASSERT_TRUE(result("secrets.delete", {{"secretRef", key_ref}}).is_object());
  EXPECT_EQ(result("configSync.getState")["status"], "locked");
  // Without a password configure depends on the stored key, so a locked device refuses even a
  // change of label.
  expect_error(call("configSync.configure", {{"deviceLabel", "x"}}), 1001, "CONFIG_SYNC_LOCKED",
               "CONFIG_SYNC_LOCKED: backup vault is locked");

  auto from = s3().mark();
  expect_error(call("configSync.unlock", {{"backupPassword", "wrong password"}}), 1002, "CONFIG_SYNC_CRYPTO",
               "CONFIG_SYNC_CRYPTO: backup password did not open this vault");
  EXPECT_FALSE(has_secret(key_ref));
  for (int i = 0; i < 2; ++i) {  // a second unlock rewrites the key it finds
    json state = result("configSync.unlock", {{"backupPassword", kPassword}});
    EXPECT_EQ(state["locked"], false);
    EXPECT_TRUE(has_secret(key_ref));
  }
  EXPECT_EQ(s3().requests(from).size(), 0u) << "unlocking never contacts the bucket";
}

TEST_F(ConfigSyncSetup, ChangePasswordReplacesTheHeaderOnlyWhileItIsUnchanged) {
  start_host(data());
  const std::string next = "a new password";
  // No device is configured yet. The first three rows fail on their members, and the last, whose
  // members are fine, gets as far as the missing setup; this pins the order of the checks.
  const struct {
    json params;
    std::string message;
  } refused[] = {
      {{{"currentPassword", nullptr}, {"newPassword", next}}, "CONFIG_SYNC_INVALID: current backup password is required"},
      {{{"currentPassword", kPassword}}, "CONFIG_SYNC_INVALID: new backup password is required"},
      {{{"currentPassword", kPassword}, {"newPassword", "1234567"}},
       "CONFIG_SYNC_INVALID: new backup password must be at least 8 characters"},
      {{{"currentPassword", kPassword}, {"newPassword", next}}, "CONFIG_SYNC_INVALID: S3 backup is not configured"},
  };
  for (const auto& k : refused)
    expect_error(call("configSync.changePassword", k.params), 1002, "CONFIG_SYNC_INVALID", k.message);

  ASSERT_TRUE(result("configSync.configure", with(connection(prefix_), {{"backupPassword", kPassword}})).is_object());
  const json original = remote_header(prefix_);
  const json change = {{"currentPassword", kPassword}, {"newPassword", next}};

  auto from = s3().mark();
  expect_error(call("configSync.changePassword", {{"currentPassword", "wrong password"}, {"newPassword", next}}), 1002,
               "CONFIG_SYNC_CRYPTO", "CONFIG_SYNC_CRYPTO: backup password did not open this vault");
  // The current password is tried against the stored header, so a wrong one is refused before the
  // bucket is asked.
  EXPECT_EQ(s3().requests(from).size(), 0u);

  // If-Match compares strongly, so a weak ETag cannot guard the replacement and is refused up
  // front. The second rule answers 412 to the guarded write, as if another device had replaced the
  // header between the read and the write.
  const struct {
    json rules;
    int code;
    std::string error_code, message;
  } faults[] = {
      {json::array({{{"method", "GET"}, {"path_contains", "/header"}, {"action", "etag"}, {"form", "weak"}}}), 1002,
       "CONFIG_SYNC_UNSUPPORTED", "CONFIG_SYNC_UNSUPPORTED: vault header needs a strong ETag"},
      {json::array({{{"header", "if-match"}, {"action", "respond"}, {"status", 412}}}), 1008, "CONFIG_SYNC_CONFLICT",
       "CONFIG_SYNC_CONFLICT: remote vault header changed while changing password"},
  };
  for (const auto& k : faults) {
    s3().set_faults(k.rules);
    expect_error(call("configSync.changePassword", change), k.code, k.error_code, k.message);
    // The rule is still active during this read, but the first alters nothing except the ETag and
    // the second matches only requests that carry If-Match, so the body arrives intact.
    EXPECT_EQ(remote_header(prefix_), original);
    EXPECT_EQ(settings()["vaultHeader"], original);
  }
  s3().clear_faults();

  from = s3().mark();
  EXPECT_EQ(result("configSync.changePassword", change)["locked"], false);
  const json changed = remote_header(prefix_);
  EXPECT_EQ(changed["vaultId"], original["vaultId"]);
  // The vault stays the same while the salt is drawn anew for the new password.
  EXPECT_NE(changed["kdf"]["salt"], original["kdf"]["salt"]);
  EXPECT_EQ(settings()["vaultHeader"], changed);
  // Counts the PUTs that carry If-Match: exactly one write, and it names the version it replaces.
  int guarded = 0;
  for (const auto& r : s3().requests(from)) guarded += r["method"] == "PUT" && r["if_match"].is_string();
  EXPECT_EQ(guarded, 1);

  // Unlock works from the stored header, so the old password fails as soon as that copy has been
  // replaced.
  expect_error(call("configSync.unlock", {{"backupPassword", kPassword}}), 1002, "CONFIG_SYNC_CRYPTO",
               "CONFIG_SYNC_CRYPTO: backup password did not open this vault");
  EXPECT_EQ(result("configSync.unlock", {{"backupPassword", next}})["locked"], false);
}

// A bucket's header may ask for a costly derivation; other requests must not wait behind it.
TEST_F(ConfigSyncSetup, PasswordDerivationDoesNotHoldTheHost) {
  start_host(data());
  ASSERT_TRUE(result("configSync.configure", with(connection(prefix_), {{"backupPassword", kPassword}})).is_object());
  json row = settings();
  // Unlock takes its cost parameters from the stored header. Twice the memory and eight passes
  // instead of three make about 5.3 times the work, enough for the derivation to outlast the pause
  // below.
  row["vaultHeader"]["kdf"]["memoryKib"] = 131072;
  row["vaultHeader"]["kdf"]["iterations"] = 8;
  store(row);

  host_->send_json({{"jsonrpc", "2.0"}, {"id", 9001}, {"method", "configSync.unlock"}, {"params", {{"backupPassword", kPassword}}}});
  // Gives the unlock time to start deriving before getState is sent. If the derivation ended
  // within this pause, its answer would come first and the order check would fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  host_->send_json({{"jsonrpc", "2.0"}, {"id", 9002}, {"method", "configSync.getState"}, {"params", json::object()}});
  // The two answers in the order they come; a notice between them is no answer.
  auto next_answer = [&] {
    // The wait applies to each read, not to the whole exchange. An empty result ends the loop, and
    // the ASSERT below catches it before either answer is dereferenced.
    auto line = host_->read_json(std::chrono::seconds(60));
    while (line && line->contains("method")) line = host_->read_json(std::chrono::seconds(60));
    return line;
  };
  auto first = next_answer();
  auto second = next_answer();
  ASSERT_TRUE(first && second);
  EXPECT_EQ((*first)["id"], 9002) << "getState answered only after the derivation";
  EXPECT_EQ((*second)["id"], 9001);
  // The password is right, but the altered parameters derive another wrapping key, which does not
  // open the wrapped vault key.
  EXPECT_EQ((*second)["error"]["data"]["errorCode"], "CONFIG_SYNC_CRYPTO");
}

}  // namespace
}  // namespace host::test
