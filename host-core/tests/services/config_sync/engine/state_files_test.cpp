// The encrypted local state files, written and read through a real host state.
#include "fixture.hpp"

#include <filesystem>

#include "core/base/base64.hpp"
#include "services/config_sync/crypto/labels.hpp"
#include "services/config_sync/crypto/sealed.hpp"
#include "services/config_sync/engine/state_files.hpp"
#include "core/fs/faulty_fs.hpp"
#include "stores/secrets/secrets.hpp"

namespace host::config_sync::engine::test {
namespace {

// Thirty-two bytes of value 9; the vault key test stores the same bytes and expects to load this
// key.
const Key kKey = [] {
  Key k{};
  k.fill(9);
  return k;
}();

class StateFiles : public HostStateTest {
 protected:
  // Settings must be stored first, since the file paths contain their state id. Without them every
  // path lookup fails as not configured.
  void SetUp() override { ASSERT_TRUE(save_stored_config(*host, settings())); }
  std::string path(std::string_view name) { return *local_state_path(*host, name); }
  // Holds one approval and one conflict from the "projects" domain, which are dropped on the way
  // through the file. A round trip is therefore not expected to return an equal bundle.
  records::PendingBundle bundle() {
    records::PendingBundle b;
    b.manifest = manifest({entity("skills", "s")}, "rev");
    b.approvals = {{"a1", entity("skills", "s"), "securityChange", false},
                   {"a2", entity("projects", "p"), "mapping", false}};
    b.conflicts = {{"projects", "p", "P", "l", "r", "delete-versus-edit"}};
    b.resources = {{"id", {0, 255, 10}}};
    b.remoteRevisionId = "rev";
    return b;
  }
};

TEST_F(StateFiles, PathsFollowTheStoredStateId) {
  EXPECT_EQ(path("pending.bin"), dir.path() + "/config-sync/s3/5b0f8c7e-2d4a-4c61-9e3b-7a1d2c3e4f50/pending.bin");
  // Braced, undashed and urn spellings are all accepted as an identity, and the folder uses the
  // spelling as stored. Converting it to one form would lead to a different folder and lose sight
  // of existing files.
  for (std::string id : {"{5B0F8C7E-2D4A-4C61-9E3B-7A1D2C3E4F50}", "5b0f8c7e2d4a4c619e3b7a1d2c3e4f50",
                         "urn:uuid:5b0f8c7e-2d4a-4c61-9e3b-7a1d2c3e4f50"}) {
    ASSERT_TRUE(save_stored_config(*host, settings(id)));
    EXPECT_EQ(path("x"), dir.path() + "/config-sync/s3/" + id + "/x");
  }
  // Saving accepts these values; they are refused when a path is built. This keeps "../escape"
  // from leading out of the sync folder, and an id one digit short fails as well.
  for (std::string id : {"../escape", "5b0f8c7e-2d4a-4c61-9e3b-7a1d2c3e4f5", ""}) {
    ASSERT_TRUE(save_stored_config(*host, settings(id)));
    EXPECT_EQ(local_state_path(*host, "x").error().message, "CONFIG_SYNC_INVALID: invalid local S3 state identity");
  }
  ASSERT_TRUE(delete_stored_config(*host));
  EXPECT_EQ(local_state_path(*host, "x").error().message, "CONFIG_SYNC_LOCKED: S3 sync is not configured");
  // No file, no state: even unconfigured the answer is "nothing" only when the path resolves.
}

TEST_F(StateFiles, PendingBundleRoundTripAndNormalisation) {
  // No file yet is a success without a value, not an error.
  EXPECT_FALSE(*read_pending_bundle(*host, kKey));
  ASSERT_TRUE(write_pending_bundle(*host, kKey, bundle()));
  // Keeps the raw sealed bytes, to show that writing the same bundle again gives different ones.
  const std::string first = host::test::read_all(path("pending.bin"));
  ASSERT_TRUE(write_pending_bundle(*host, kKey, bundle()));
  EXPECT_NE(host::test::read_all(path("pending.bin")), first);  // a fresh nonce each write
  auto read = read_pending_bundle(*host, kKey);
  ASSERT_TRUE(read && *read) << read.error().message;
  // Of the two approvals only the one for "skills" is left, and the sole conflict, on a project,
  // is gone.
  EXPECT_EQ((*read)->approvals.size(), 1u);  // the "projects" approval is dropped
  EXPECT_TRUE((*read)->conflicts.empty());
  EXPECT_EQ((*read)->resources, (records::ResourceMap{{"id", {0, 255, 10}}}));
  EXPECT_EQ((*read)->journalState, "staged");
  // The folder holds only the file: no temporary is left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(path("x")).parent_path()), {}), 1);

  // A base file copied over the pending one does not open: the labels differ.
  ASSERT_TRUE(write_base_state(*host, kKey, manifest({}), manifest({})));
  std::filesystem::copy_file(path("base.bin"), path("pending.bin"), std::filesystem::copy_options::overwrite_existing);
  // The key and vault are the same for both files, so it is the label that ties sealed data to its
  // purpose.
  EXPECT_EQ(read_pending_bundle(*host, kKey).error().message, "CONFIG_SYNC_CRYPTO: authentication failed");

  // Sealed by hand without a journal state: it reads back "staged".
  std::string text = R"({"manifest":{"format":"f","version":1,"revisionId":"r","createdAt":"c","entities":[],)"
                     R"("resourceIds":["z"]},"approvals":[],"remoteRevisionId":"r"})";
  // Seals the text directly, because the normal writer would always include a journal state. Key,
  // label and vault id have to match what the reader uses, or the file would not open at all.
  ASSERT_TRUE(write_state_file(fs::real(), path("pending.bin"),
                               *crypto::encrypt_object(kKey, crypto::kPendingLabel, "vault-1", text)));
  auto sparse = read_pending_bundle(*host, kKey);
  ASSERT_TRUE(sparse && *sparse);
  EXPECT_EQ((*sparse)->journalState, "staged");
  // No entity refers to "z", so the rebuilt list is empty.
  EXPECT_TRUE((*sparse)->manifest.resourceIds.empty());  // normalised
  ASSERT_TRUE(write_state_file(fs::real(), path("pending.bin"),
                               *crypto::encrypt_object(kKey, crypto::kPendingLabel, "vault-1", "{\"manifest\":1}")));
  // The seal opens here but the text has the wrong shape, which is reported as a decoding failure
  // rather than a failed authentication.
  EXPECT_EQ(read_pending_bundle(*host, kKey).error().message, "decode local sync state");

  ASSERT_TRUE(remove_pending_bundle(*host));
  // Removing a bundle that is already gone succeeds, so the call can be repeated.
  ASSERT_TRUE(remove_pending_bundle(*host));
  EXPECT_FALSE(*read_pending_bundle(*host, kKey));
}

TEST_F(StateFiles, BaseStateRoundTrip) {
  // The project entity is dropped from the shared revision, which leaves one of two.
  auto shared = manifest({entity("mcp", "m"), entity("projects", "p")});
  ASSERT_TRUE(write_base_state(*host, kKey, shared, manifest({entity("mcp", "m")}, "obs")));
  auto base = read_base_state(*host, kKey);
  ASSERT_TRUE(base && *base);
  EXPECT_EQ((*base)->shared.entities.size(), 1u);
  EXPECT_EQ((*base)->observed.revisionId, "obs");
  // read_baseline gives the shared revision: "r1" is the fixture's default id, while the observed
  // one is "obs".
  EXPECT_EQ((*read_baseline(*host, kKey))->revisionId, "r1");
}

TEST_F(StateFiles, FailedWritesKeepTheOldFile) {
  ASSERT_TRUE(write_pending_bundle(*host, kKey, bundle()));
  const std::string before = host::test::read_all(path("pending.bin"));
  // Whichever step fails, renaming, syncing or writing, the old file must keep its exact bytes and
  // no temporary may stay in the folder.
  for (auto op : {fs::Op::Rename, fs::Op::Sync, fs::Op::Write}) {
    fs::FaultyFilesystem faulty;
    faulty.fail(op);
    auto b = bundle();
    b.remoteRevisionId = "other";
    EXPECT_FALSE(write_pending_bundle(*host, kKey, b, faulty));
    EXPECT_EQ(host::test::read_all(path("pending.bin")), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(std::filesystem::path(path("x")).parent_path()), {}), 1);
  }
  // A file that could never be read back is not written.
  auto refused = write_state_file(fs::real(), path("pending.bin"), std::string(kMaxLocalStateBytes + 1, 'x'));
  // One byte over the limit is enough to be refused, and the refusal comes before the existing
  // file is touched.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "CONFIG_SYNC_LIMIT_EXCEEDED: local sync state is too large");
  EXPECT_EQ(host::test::read_all(path("pending.bin")), before);
  EXPECT_EQ(write_state_file(fs::real(), "nofolder", "x").error().message, "config sync path has no parent");
}

TEST_F(StateFiles, RecoveryPoints) {
  // Nothing is required between the "recovery-" prefix and the ".bin" suffix. Separators of either
  // kind, two dots in a row and a different case are refused, which keeps a stored name inside the
  // state folder.
  for (std::string ok : {"recovery-a.bin", "recovery-.bin"}) EXPECT_TRUE(recovery_point_path(*host, ok)) << ok;
  for (std::string bad : {"recovery.bin", "recovery-a/b.bin", "recovery-a\\b.bin", "recovery-a..b.bin", "Recovery-a.bin"}) {
    auto out = recovery_point_path(*host, bad);
    ASSERT_FALSE(out) << bad;
    EXPECT_EQ(out.error().message, "CONFIG_SYNC_INVALID: local recovery filename is unsafe");
  }
  auto s = settings();
  records::RevisionContent snapshot{manifest({entity("mcp", "m")}), {{"id", {1}}}};
  // One write more than the 30 points that are kept. Both the list in the settings and the folder
  // must end at 30, so a point that leaves the list takes its file with it.
  for (int i = 0; i < 31; ++i) ASSERT_TRUE(write_recovery_point(*host, s, kKey, std::nullopt, snapshot));
  EXPECT_EQ(s.recoveryPoints.size(), 30u);
  int files = 0;
  for (const auto& f : std::filesystem::directory_iterator(std::filesystem::path(path("x")).parent_path())) {
    // This test writes no pending or base file, so any other name would be a leftover.
    EXPECT_TRUE(f.path().filename().string().starts_with("recovery-"));
    ++files;
  }
  EXPECT_EQ(files, 30);
  auto sealed = host::test::read_all(path(s.recoveryPoints.back()));
  // Recovery points are sealed under a label of their own and opened here directly, to check the
  // stored json.
  auto plain = crypto::decrypt_object(kKey, crypto::kRecoveryLabel, "vault-1", sealed);
  ASSERT_TRUE(plain);
  auto point = json::parse(*plain);
  EXPECT_EQ(point["format"], "yorl-work-config-recovery");
  // The missing base is stored as null, not left out.
  EXPECT_TRUE(point["base"].is_null());
  EXPECT_EQ(point["snapshot"]["resources"], (json{{"id", {1}}}));
}

TEST_F(StateFiles, LocalVaultKeyAndAdoption) {
  auto s = settings();
  // No stored secret is a success without a key.
  EXPECT_FALSE(*load_local_vault_key(*host, s));
  const std::string ref = "secret:config-sync:vault-1:vault-key";
  // Valid base64, but one byte too short and one too long: a key must be exactly 32 bytes.
  for (std::size_t n : {31u, 33u}) {
    ASSERT_TRUE(secrets::write_secret(host->secrets, ref, base::base64_encode(std::string(n, 'k'))));
    EXPECT_EQ(load_local_vault_key(*host, s).error().message, "local vault key has an invalid length");
  }
  // Text that cannot be decoded gets its own message, apart from a wrong length.
  ASSERT_TRUE(secrets::write_secret(host->secrets, ref, "not base64"));
  EXPECT_EQ(load_local_vault_key(*host, s).error().message, "decode local vault key");
  ASSERT_TRUE(secrets::write_secret(host->secrets, ref, base::base64_encode(std::string(32, '\x09'))));
  EXPECT_EQ(**load_local_vault_key(*host, s), kKey);

  Key out{};
  auto header = s.vaultHeader;
  // Same vault id with a new wrapped key: the header in the settings is replaced.
  header.wrappedKey = "changed";
  EXPECT_TRUE(adopt_remote_vault(out, s, header, ""));
  EXPECT_EQ(s.vaultHeader.wrappedKey, "changed");
  // A different vault id cannot be adopted without its password. The refusal must leave the
  // settings on the old vault, which the last check confirms.
  header.vaultId = "vault-2";
  EXPECT_EQ(adopt_remote_vault(out, s, header, "").error().message,
            "CONFIG_SYNC_LOCKED: enter the vault password to open this backup");
  EXPECT_EQ(s.vaultId, "vault-1");
}

}  // namespace
}  // namespace host::config_sync::engine::test
