// Logical ids of project folders and groups, with the identity store in a real database.
#include <gtest/gtest.h>

#include <filesystem>

#include "services/config_sync/domains/credential_carry.hpp"
#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/domains/logical_ids.hpp"
#include "stores/db/database.hpp"
#include "stores/db/kv.hpp"
#include "stores/db/project_groups/project_groups.hpp"
#include "stores/db/projects.hpp"
#include "services/startup_services/startup_services.hpp"
#include "support/temp_dir.hpp"

namespace host::config_sync::domains {
namespace {

using nlohmann::json;

// The order of the members matters: dir is built first and destroyed last, so the database file
// has its folder for as long as the connection lives.
struct LogicalIds : ::testing::Test {
  test::TempDir dir;
  db::DbConnection db = *db::repositories::open_database(dir.path() + "/kiv.sqlite", startup_services::owner_open_options());
  // canonical fails on a path that does not exist, hence the folder is created first. It resolves
  // symbolic links, so tests compare against one settled spelling of the path.
  std::string folder(const std::string& name) {
    auto p = dir.path() + "/" + name;
    std::filesystem::create_directories(p);
    return std::filesystem::canonical(p).string();
  }
};

TEST_F(LogicalIds, DerivedIdsFoldCaseAndBlanks) {
  // The leading blank and the trailing no-break space are trimmed and the case is folded before
  // hashing.
  auto id = derive_logical_id("project-path", " C:\\Work\\Repo\u00A0");
  EXPECT_EQ(id, derive_logical_id("project-path", "c:\\work\\repo"));
  EXPECT_TRUE(id.starts_with("project-path:"));
  // "project-path:" has 13 characters and the hash adds 64 hex digits.
  EXPECT_EQ(id.size(), 13u + 64u);
  // Separators are not unified: the same path written with forward slashes is a different id.
  EXPECT_NE(id, derive_logical_id("project-path", "c:/work/repo"));
  // The two arguments are the capital and small Greek sigma in UTF-8, so folding goes beyond ASCII
  // letters.
  EXPECT_EQ(derive_logical_id("k", "\xCE\xA3"), derive_logical_id("k", "\xCF\x83"));
}

TEST_F(LogicalIds, ProjectsAndGroups) {
  const auto loose = folder("loose");
  auto plain = ensure_project_identities(db, loose, {});
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->projectId, derive_logical_id("project-path", loose));
  EXPECT_FALSE(plain->groupId);
  // An unregistered folder gets its id from the path alone and nothing is stored. The star unwraps
  // the result of the read; the optional inside must be empty.
  EXPECT_FALSE(*db::repositories::kv_get(db, "configSyncIdentities", "projects"));

  const auto registered = folder("registered");
  ASSERT_TRUE(db::repositories::upsert_project(db, registered, false));
  auto first = ensure_project_identities(db, registered, {});
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->projectId.starts_with("project:"));
  // A registered project's id is not the path hash, so it has to be the same on the second call.
  // Otherwise the project would look like a new one at each sync.
  EXPECT_EQ(ensure_project_identities(db, registered, {})->projectId, first->projectId);

  const auto a = folder("a"), b = folder("b");
  auto group = db::project_groups::create_project_group(db, "G", {a, b});
  ASSERT_TRUE(group) << group.error().message;
  auto root = ensure_project_identities(db, b, {});
  ASSERT_TRUE(root) << root.error().message;
  ASSERT_TRUE(root->groupId);
  EXPECT_TRUE(root->groupId->starts_with("project-group:"));
  // Positions start at 0, so b, the second of the two folders, is at 1.
  EXPECT_EQ(root->rootPosition, 1u);
  // Inside a group the id is derived from the group id and the position, not from the path.
  // Folders at different paths can thus stand for the same root.
  EXPECT_EQ(root->projectId, derive_logical_id("project-root", *root->groupId + ":1"));
  // A local mapping of the path replaces the project id alone; group and position are still looked
  // up in the database.
  LocalPathMappings mapped{{{b, "project:mine"}}, {}};
  auto kept = ensure_project_identities(db, b, mapped);
  EXPECT_EQ(kept->projectId, "project:mine");
  EXPECT_EQ(kept->groupId, root->groupId);
  EXPECT_EQ(kept->rootPosition, 1u);

  // A damaged identity document fails every capture of a registered project.
  ASSERT_TRUE(db::repositories::kv_put(db, "configSyncIdentities", "projects", json{{"1", 5}}));
  EXPECT_FALSE(ensure_project_identities(db, registered, {}));
}

records::PortableEntity provider(std::string id, json payload) {
  return portable_entity_from_strs("providers", id, id, std::move(payload), false, false, false, {});
}

TEST(CredentialCarry, SharedSecretsComeBack) {
  // The shared side of the baseline holds the entities with their secrets, the observed side the
  // same entities as seen here without them. The difference between the two is what may be put
  // back into a capture.
  records::SyncBaseline base;
  auto shared_p = provider("p", {{"models", {1}}, {"portableApiKey", "secret"}});
  shared_p.secretBearing = true;
  // provider() computed the digest while secretBearing was false, so it has to be renewed after
  // the flag is set.
  domains::refresh_entity_digest(shared_p);
  auto mcp_shared = portable_entity_from_strs("mcp", "m", "m", {{"headers", {{"A", "b"}}}, {"headerKeys", {"A"}}, {"cmd", 1}},
                                              false, true, false, {});
  auto skill = portable_entity_from_strs("skills", "s", "s", json::object(), false, false, false, {});
  base.shared.entities = {shared_p, mcp_shared, skill};
  base.observed.entities = {provider("p", {{"models", {1}}}), portable_entity_from_strs("mcp", "m", "m", {{"cmd", 1}}, false, false, false, {}),
                            skill};

  records::RevisionManifest capture;
  capture.entities = {provider("p", {{"models", {1, 2}}}),
                      portable_entity_from_strs("mcp", "m", "m", {{"cmd", 2}, {"env", {{"K", "v"}}}}, false, false, false, {}),
                      skill, provider("new", {{"portableApiKey", "mine"}})};
  // Works on a copy, because the same capture is used again below with the flag set to false. With
  // true the entities come back unchanged, including those that lack the shared secrets.
  auto with_secrets = capture;
  carry_provider_credentials(with_secrets, base, true);
  EXPECT_EQ(with_secrets.entities[0], capture.entities[0]);
  EXPECT_EQ(with_secrets.entities[2], skill);

  carry_provider_credentials(capture, base, false);
  // Local edits survive: models keeps the captured {1, 2}, and the key alone comes from the shared
  // side.
  EXPECT_EQ(capture.entities[0].payload, (json{{"models", {1, 2}}, {"portableApiKey", "secret"}}));
  EXPECT_TRUE(capture.entities[0].secretBearing);
  // For mcp the secret parts follow the shared entity as a whole. The headers return, while the
  // env captured here, which the shared side does not have, is dropped; cmd keeps its local value
  // 2.
  EXPECT_EQ(capture.entities[1].payload, (json{{"cmd", 2}, {"headers", {{"A", "b"}}}, {"headerKeys", {"A"}}}));
  auto check = capture.entities[1];
  refresh_entity_digest(check);
  // Computing the digest again changes nothing, which shows that the carry already refreshed it
  // after editing the payload.
  EXPECT_EQ(check.digest, capture.entities[1].digest);
  EXPECT_EQ(capture.entities[3].payload, (json{{"portableApiKey", "mine"}}));  // new since the last run
}

}  // namespace
}  // namespace host::config_sync::domains
