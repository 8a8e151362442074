// The vault's objects in a real bucket (moto behind the signature-checking proxy).
#include <gtest/gtest.h>

#include "core/base/ids.hpp"
#include "services/config_sync/crypto/labels.hpp"
#include "services/config_sync/crypto/sealed.hpp"
#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/engine_remote/remote_records.hpp"
#include "services/config_sync/engine_remote/remote_store.hpp"
#include "services/config_sync/transport/objects.hpp"
#include "support/local_s3.hpp"

namespace host::config_sync::engine_remote {
namespace {

using nlohmann::json;
using records::RevisionContent;
using test::LocalS3;

// Keeps each progress report in order, so a test can compare the whole sequence and not just the
// last value.
struct Recorder : ProgressSink {
  std::vector<SyncProgress> seen;
  void report(const SyncProgress& p) override { seen.push_back(p); }
};

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// The id is put into the payload as well, so entities with different ids also differ in content.
records::PortableEntity entity(std::string domain, std::string id, std::vector<std::string> resources = {}) {
  return domains::portable_entity_from_owned(domain, id, id, json{{"v", id}}, false, false, false, std::move(resources));
}

// The manifest's resource ids are taken from the map, so they match the stored bytes and come out
// sorted. Reading sorts them too, which lets a round trip be compared with ==. The entities' own
// references are not checked here, so a caller can leave a resource unreferenced.
RevisionContent content(std::string id, std::vector<records::PortableEntity> entities,
                        std::map<std::string, std::string> resources = {}) {
  RevisionContent c{{"yorl-work-config-revision", 1, std::move(id), {}, "2026-01-01T00:00:00+00:00",
                     std::move(entities), {}},
                    {}};
  for (auto& [rid, data] : resources) {
    c.manifest.resourceIds.push_back(rid);
    c.resources.emplace(rid, bytes(data));
  }
  return c;
}

// All tests share one local server, so each takes a random vault id and starts with no objects of
// its own. Faults belong to the server and not to the test, which is why they are cleared before
// and after.
class RemoteStore : public ::testing::Test {
 protected:
  void SetUp() override {
    s3().clear_faults();
    key_.fill(7);
    settings_.vaultId = base::new_random_uuid();
    settings_.mode = records::SyncMode::sync;
    transport::ClientInput in;
    in.endpoint = s3().endpoint();
    in.region = "us-east-1";
    in.bucket = test::kS3Bucket;
    in.access_key_id = test::kS3AccessKey;
    in.secret_access_key = test::kS3Secret;
    // The prefix becomes part of each object's path; the upload test spells that path out.
    in.prefix = "store";
    in.insecure_endpoints_allowed = true;
    held_.emplace(std::move(*transport::create_s3_client(std::move(in))));
  }
  void TearDown() override { s3().clear_faults(); }
  static LocalS3& s3() { return LocalS3::shared(); }

  // Seals and stores a plaintext as the writer would, bypassing its checks.
  void put_sealed(const std::string& key, std::string_view label, std::string_view plaintext,
                  std::string_view vault_id = {}) {
    // An empty vault_id means the fixture's vault. A test that reads through other settings has to
    // pass their vault id, so that sealing and opening agree on it.
    auto sealed = crypto::encrypt_object(key_, label, vault_id.empty() ? settings_.vaultId : vault_id, plaintext);
    // The write must create the object, so putting the same key twice fails the test.
    ASSERT_EQ(transport::put_object_if_absent(*held_, key, std::move(*sealed)), true);
  }

  // Turns success into "ok", so that one comparison covers both outcomes and a mismatch prints the
  // actual error.
  std::string fail_text(const Status& s) { return s ? "ok" : s.error().message; }

  crypto::Key key_{};
  records::StoredConfig settings_;
  std::optional<transport::S3Client> held_;
};

TEST_F(RemoteStore, UploadsAndReadsARevisionWithItsResources) {
  // Both entities refer to r2, yet it counts and travels once.
  auto c = content("rev-1", {entity("skills", "a", {"r1", "r2"}), entity("mcp", "b", {"r2"})},
                   {{"r1", "first file"}, {"r2", std::string(3000, 'z')}});
  Recorder up;
  ASSERT_TRUE(upload_revision(up, *held_, settings_, key_, c));
  // After the phase come objects done and in total, then bytes done and in total. "first file" is
  // 10 bytes and r2 is 3000, hence 10 and then 3010. The first report comes before any object is
  // done.
  EXPECT_EQ(up.seen, (std::vector<SyncProgress>{{SyncPhase::upload, 0, 2, 0, 3010},
                                                {SyncPhase::upload, 1, 2, 10, 3010},
                                                {SyncPhase::upload, 2, 2, 3010, 3010}}));

  Recorder down;
  auto read = read_remote_revision(*held_, settings_, key_, "rev-1", down);
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, c);
  // The byte total stays 0 on the way down: the manifest lists resource ids but not their sizes.
  EXPECT_EQ(down.seen, (std::vector<SyncProgress>{{SyncPhase::download, 0, 2, 0, 0},
                                                  {SyncPhase::download, 1, 2, 10, 0},
                                                  {SyncPhase::download, 2, 2, 3010, 0}}));

  // Again: every object exists, every read-back matches, nothing changes.
  const auto from = s3().mark();
  ASSERT_TRUE(upload_revision(up, *held_, settings_, key_, c));
  for (const auto& r : s3().requests(from))
    if (r["method"] == "PUT") {
      // 412 is the answer to a conditional write whose object already exists. The upload then
      // compares what is stored with what it meant to write, so repeating an interrupted upload
      // does no harm.
      EXPECT_EQ(r["status"], 412) << r.dump();
    }

  const std::string objects = "/bk1/store/vault/" + settings_.vaultId + "/";
  // An upload touches the resources and the revision but not the head. Publishing is a separate
  // step through write_remote_head, so until then the head does not point at the new revision.
  for (const auto& r : s3().requests(from)) {
    const std::string path = r["path"];
    EXPECT_TRUE(path == objects + "objects/r1" || path == objects + "objects/r2" || path == objects + "revisions/rev-1")
        << path;
  }
}

TEST_F(RemoteStore, RefusesLocalRevisionsItMustNotPublish) {
  struct Case {
    RevisionContent c;
    std::string error;
  };
  // r1 is in the manifest's list, but no entity refers to it.
  auto unreferenced = content("rev", {entity("skills", "a")}, {{"r1", "x"}});
  auto projects = content("rev", {entity("projects", "p")});
  // The entity and the list agree on "r/1", so the id rule is what refuses it and not the
  // reference check.
  auto unsafe = content("rev", {entity("skills", "a", {"r/1"})}, {{"r/1", "x"}});
  const Case cases[] = {
      {unreferenced, "CONFIG_SYNC_INVALID: local revision resource references do not match"},
      {projects, "CONFIG_SYNC_LIMIT_EXCEEDED: local entity is too large or unsupported"},
      {unsafe, "CONFIG_SYNC_INVALID: unsafe remote object id"},
  };
  for (const auto& k : cases) {
    const auto from = s3().mark();
    Recorder sink;
    EXPECT_EQ(fail_text(upload_revision(sink, *held_, settings_, key_, k.c)), k.error);
    // Not one request was made: the checks run before any traffic, so a refused revision leaves
    // nothing behind in the bucket.
    EXPECT_TRUE(s3().requests(from).empty()) << k.error;
  }

  // Other content under an id already in use.
  SilentProgress silent;
  // Puts r1 and rev-a in place for the two collisions that follow.
  ASSERT_TRUE(upload_revision(silent, *held_, settings_, key_,
                              content("rev-a", {entity("skills", "a", {"r1"})}, {{"r1", "one"}})));
  // The write finds r1 taken, and reading it back gives "one" instead of "two". Accepting that
  // would leave rev-b pointing at the wrong bytes.
  EXPECT_EQ(fail_text(upload_revision(silent, *held_, settings_, key_,
                                      content("rev-b", {entity("skills", "a", {"r1"})}, {{"r1", "two"}}))),
            "CONFIG_SYNC_CRYPTO: immutable resource id collision");
  // This revision has no resources, so the upload gets as far as the manifest before it collides.
  EXPECT_EQ(fail_text(upload_revision(silent, *held_, settings_, key_, content("rev-a", {entity("mcp", "m")}))),
            "CONFIG_SYNC_CRYPTO: immutable revision id collision");

  // A store that loses what was just written.
  s3().set_faults(json::array({{{"method", "GET"}, {"path_contains", "/objects/"}, {"action", "respond"}, {"status", 404}}}));
  EXPECT_EQ(fail_text(upload_revision(silent, *held_, settings_, key_,
                                      content("rev-c", {entity("skills", "c", {"r9"})}, {{"r9", "nine"}}))),
            "CONFIG_SYNC_REMOTE: immutable resource disappeared after upload");
  s3().set_faults(json::array({{{"method", "GET"}, {"path_contains", "/revisions/"}, {"action", "respond"}, {"status", 404}}}));
  // rev-d has no resources, so its first read-back is that of the manifest.
  EXPECT_EQ(fail_text(upload_revision(silent, *held_, settings_, key_, content("rev-d", {entity("mcp", "d")}))),
            "CONFIG_SYNC_REMOTE: immutable revision disappeared after upload");
}

TEST_F(RemoteStore, ReadsOnlyRevisionsThatKeepTheRules) {
  auto revision_key = [&](const std::string& id) { return *revision_object_key(settings_, id); };
  // Builds the manifest as raw JSON, because upload_revision would refuse most of the contents
  // needed here. The id goes into the object key, the label and the manifest itself, and the three
  // have to agree.
  auto seal_manifest = [&](const std::string& id, json entities, json resource_ids) {
    json m{{"format", "yorl-work-config-revision"}, {"version", 1}, {"revisionId", id}, {"parents", json::array()},
           {"createdAt", "2026-01-01T00:00:00+00:00"}, {"entities", entities}, {"resourceIds", resource_ids}};
    put_sealed(revision_key(id), std::string(crypto::kRevisionLabelPrefix) + id, m.dump());
  };
  // The resource list is passed as JSON apart from the entity, so a manifest can name resources
  // that were never stored.
  auto entity_json = [](std::string domain, std::string id, json resources) {
    auto e = entity(std::move(domain), std::move(id));
    json j{{"domain", e.domain}, {"entityId", e.entityId}, {"label", e.label}, {"deleted", false},
           {"requiresApproval", false}, {"secretBearing", false}, {"mappingRequired", false},
           {"digest", e.digest}, {"payload", e.payload}, {"resourceIds", resources}};
    return j;
  };

  // "projects" travels but is dropped on reading, and its resource is never fetched.
  put_sealed(*resource_object_key(settings_, "ok1"), std::string(crypto::kResourceLabelPrefix) + "ok1", "kept");
  // "gone" is not in the bucket. If the reader tried to fetch it, this would end like the
  // lost-resource case below.
  seal_manifest("with-projects",
                json::array({entity_json("projects", "p", json::array({"gone"})),
                             entity_json("skills", "s", json::array({"ok1"}))}),
                json::array({"gone", "ok1"}));
  Recorder sink;
  auto read = read_remote_revision(*held_, settings_, key_, "with-projects", sink);
  ASSERT_TRUE(read) << read.error().message;
  ASSERT_EQ(read->manifest.entities.size(), 1u);
  // The resource used by the dropped entity alone also leaves the manifest's list.
  EXPECT_EQ(read->manifest.resourceIds, std::vector<std::string>{"ok1"});
  EXPECT_EQ(read->resources.at("ok1"), bytes("kept"));

  seal_manifest("themed", json::array({entity_json("themes", "t", json::array())}), json::array());
  // The references agree with each other, so the manifest is accepted and the failure comes when
  // the resource is fetched.
  seal_manifest("lost-resource", json::array({entity_json("skills", "s", json::array({"nowhere"}))}),
                json::array({"nowhere"}));
  // One byte over the limit, against exactly the limit for "edge" below, which must still be read.
  put_sealed(*resource_object_key(settings_, "huge"), std::string(crypto::kResourceLabelPrefix) + "huge",
             std::string(kMaxResourceBytes + 1, 'h'));
  seal_manifest("huge-resource", json::array({entity_json("skills", "s", json::array({"huge"}))}), json::array({"huge"}));
  put_sealed(*resource_object_key(settings_, "edge"), std::string(crypto::kResourceLabelPrefix) + "edge",
             std::string(kMaxResourceBytes, 'e'));
  seal_manifest("edge-resource", json::array({entity_json("skills", "s", json::array({"edge"}))}), json::array({"edge"}));

  // "never-written" is a well-formed id with nothing stored under it, while "a/b" is refused by
  // the id rule. The two give different errors, so a bad id is not mistaken for a missing
  // revision.
  const std::pair<std::string, std::string> cases[] = {
      {"themed", "CONFIG_SYNC_UNSUPPORTED: remote domain themes is not supported"},
      {"lost-resource", "CONFIG_SYNC_REMOTE: referenced resource is missing"},
      {"huge-resource", "CONFIG_SYNC_LIMIT_EXCEEDED: remote resource is too large"},
      {"never-written", "CONFIG_SYNC_REMOTE: referenced revision is missing"},
      {"a/b", "CONFIG_SYNC_INVALID: unsafe remote revision id"},
      {"edge-resource", "ok"},
  };
  for (const auto& [id, error] : cases) {
    auto r = read_remote_revision(*held_, settings_, key_, id, sink);
    EXPECT_EQ(r ? "ok" : r.error().message, error) << id;
  }

  // The same revision was read above with the right key, so the key is the one thing that differs.
  // The object is found, but opening it fails.
  crypto::Key other{};
  other.fill(9);
  auto wrong_key = read_revision_manifest(*held_, settings_, other, "with-projects");
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error().message, "CONFIG_SYNC_CRYPTO: authentication failed");
}

TEST_F(RemoteStore, MovesTheHeadOnlyByCompareAndSwap) {
  // A vault without a head is a success holding nothing, not an error, which is how a first sync
  // can be told from a failed read.
  EXPECT_EQ(read_remote_head(*held_, settings_, key_), std::nullopt);
  const auto first = next_remote_head("rev-1", std::nullopt);
  // Without an ETag the write may only create the head. The second attempt finds one there and
  // returns false: losing the race is an ordinary result, not an error.
  EXPECT_EQ(write_remote_head(std::nullopt, *held_, settings_, key_, first), true);
  EXPECT_EQ(write_remote_head(std::nullopt, *held_, settings_, key_, first), false) << "another device came first";

  auto read = read_remote_head(*held_, settings_, key_);
  ASSERT_TRUE(read && *read);
  EXPECT_EQ((*read)->head, first);
  // This ETag belongs to the first head and is kept on purpose: it fits the next write and is out
  // of date for the one after.
  const std::string etag = (*read)->etag;
  const auto second = next_remote_head("rev-2", (*read)->head);
  EXPECT_EQ(write_remote_head(etag, *held_, settings_, key_, second), true);
  // The head has moved on to rev-2, so the old ETag no longer matches and rev-3 is not written.
  // The history read next confirms that it left no trace.
  EXPECT_EQ(write_remote_head(etag, *held_, settings_, key_, next_remote_head("rev-3", second)), false) << "stale";
  EXPECT_EQ((*read_remote_head(*held_, settings_, key_))->head.history, (std::vector<std::string>{"rev-2", "rev-1"}));

  // The backup chain has a head of its own.
  auto backup = settings_;
  // Same vault and key, another mode: the existing sync head neither shows up here nor blocks the
  // create, and the sync head still says rev-2 afterwards.
  backup.mode = records::SyncMode::backup;
  EXPECT_EQ(read_remote_head(*held_, backup, key_), std::nullopt);
  EXPECT_EQ(write_remote_head(std::nullopt, *held_, backup, key_, first), true);
  EXPECT_EQ((*read_remote_head(*held_, settings_, key_))->head.revisionId, "rev-2");

  // HTTP's If-Match needs a strong ETag, so a head with a weak one could not be replaced by
  // compare-and-swap. It is refused on reading, before any write depends on it.
  s3().set_faults(json::array({{{"method", "GET"}, {"action", "etag"}, {"form", "weak"}}}));
  auto weak = read_remote_head(*held_, settings_, key_);
  ASSERT_FALSE(weak);
  EXPECT_EQ(weak.error().message, "CONFIG_SYNC_UNSUPPORTED: S3 head does not expose a strong ETag");
  // The reads below need the server's own ETags again.
  s3().clear_faults();

  // A head that opens but is not a head.
  auto odd = settings_;
  // A new vault is needed because settings_ already has a head and put_sealed insists on creating
  // its object.
  odd.vaultId = base::new_random_uuid();
  // The text decrypts, is valid JSON and has the right format, but version, revisionId and history
  // are missing, so decoding is the step that fails.
  put_sealed(head_object_key(odd), crypto::kHeadLabel, R"({"format":"yorl-work-config-sync-s3"})", odd.vaultId);
  auto bad = read_remote_head(*held_, odd, key_);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "decode remote head");

  auto unsafe = settings_;
  // The vault id becomes part of the object key, so it is held to the rule for remote ids, which
  // refuses a double dot.
  unsafe.vaultId = "a..b";
  EXPECT_EQ(read_remote_head(*held_, unsafe, key_).error().message, "CONFIG_SYNC_INVALID: unsafe remote vault id");
  // Leading slashes are dropped from the name, so both spellings lead to the same object.
  EXPECT_EQ(vault_object_key(settings_, "//x"), vault_object_key(settings_, "x"));
}

}  // namespace
}  // namespace host::config_sync::engine_remote
