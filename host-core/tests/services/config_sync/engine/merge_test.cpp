// The three-way merge, its tombstones and its field merge of the application preferences.
#include "fixture.hpp"

#include "services/config_sync/engine/merge.hpp"

namespace host::config_sync::engine::test {
namespace {

using Entities = std::vector<PortableEntity>;
using Opt = std::optional<RevisionManifest>;

// Keeps the order of the merge result, so the tables check the sorting along with the membership.
std::vector<std::string> ids(const Entities& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.entityId);
  return out;
}

// Runs one entity through the combinations of base, local and remote. A side that equals the base
// gives way to the side that changed; two different changes leave both copies and one conflict.
TEST(Merge, EntityTable) {
  const auto b = entity("mcp", "a", {{"v", 0}});
  const auto edit_l = entity("mcp", "a", {{"v", 1}});
  const auto edit_r = entity("mcp", "a", {{"v", 2}});
  // Only the label changes and the digest is left as in the base. The merge must still see this as
  // a local change, which the "new label" check below confirms.
  const auto relabelled = [&] {
    auto e = b;
    e.label = "new label";
    return e;
  }();
  // A base of nullopt stands for a first sync, where two different entities with the same id count
  // as independent. An entity missing from one side but present in the base was dropped there: it
  // disappears if the other side still equals the base, and survives if that side changed it. The
  // two tombstones conflict because they were made from different payloads, so their digests
  // differ.
  struct Case {
    const char* what;
    Opt base;
    Entities local, remote;
    std::vector<std::string> ids;
    std::string reason;  // of the one conflict, or none
  } cases[] = {
      {"all equal", manifest({b}), {b}, {b}, {"a"}, ""},
      {"same change", manifest({b}), {edit_l}, {edit_l}, {"a"}, ""},
      {"label only", manifest({b}), {relabelled}, {b}, {"a"}, ""},
      {"local tombstone", manifest({b}), {deleted(b)}, {b}, {"a"}, ""},
      {"remote edit", manifest({b}), {b}, {edit_r}, {"a"}, ""},
      {"edit vs delete", manifest({b}), {edit_l}, {deleted(b)}, {"a:local", "a:remote"}, "delete-versus-edit"},
      {"two tombstones", manifest({b}), {deleted(b)}, {deleted(edit_r)}, {"a:local", "a:remote"}, "delete-versus-edit"},
      {"both edit", manifest({b}), {edit_l}, {edit_r}, {"a:local", "a:remote"}, "same-merge-unit-changed-on-both-devices"},
      {"first sync equal", std::nullopt, {b}, {b}, {"a"}, ""},
      {"first sync differ", std::nullopt, {edit_l}, {edit_r}, {"a:local", "a:remote"}, "independent-initial-identities"},
      {"remote dropped, local same", manifest({b}), {b}, {}, {}, ""},
      {"remote dropped, local changed", manifest({b}), {edit_l}, {}, {"a"}, ""},
      {"local dropped, remote changed", manifest({b}), {}, {edit_r}, {"a"}, ""},
      {"only base", manifest({b}), {}, {}, {"a"}, ""},
  };
  for (const auto& c : cases) {
    auto out = merge_revisions(c.base, manifest(c.local), manifest(c.remote));
    ASSERT_TRUE(out) << c.what << ": " << out.error().message;
    EXPECT_EQ(ids(out->entities), c.ids) << c.what;
    if (c.reason.empty()) {
      EXPECT_TRUE(out->conflicts.empty()) << c.what;
    } else {
      ASSERT_EQ(out->conflicts.size(), 1u) << c.what;
      EXPECT_EQ(out->conflicts[0].reason, c.reason) << c.what;
      // The conflict keeps the original id "a", while the two entities carry "a:local" and
      // "a:remote". The digests tie them together: the local copy comes first, the remote one
      // second.
      EXPECT_EQ(out->conflicts[0].entityId, "a");
      EXPECT_EQ(out->entities[0].digest, out->conflicts[0].localDigest);
      EXPECT_EQ(out->entities[1].digest, out->conflicts[0].remoteDigest);
    }
  }
  // Specific outcomes.
  auto tomb = merge_revisions(manifest({b}), manifest({}), manifest({}));
  // When both sides lack an entity of the base, it stays in the result as a tombstone instead of
  // vanishing.
  EXPECT_TRUE(tomb->entities[0].deleted);
  EXPECT_EQ(tomb->entities[0].digest, b.digest);  // kept as in the base
  EXPECT_EQ(merge_revisions(manifest({b}), manifest({b}), manifest({edit_r}))->entities[0], edit_r);
  EXPECT_EQ(merge_revisions(manifest({b}), manifest({relabelled}), manifest({b}))->entities[0].label, "new label");
  auto first = merge_revisions(std::nullopt, manifest({edit_l}), manifest({edit_r}));
  // The copies also get a suffix on the label, so that the two can be told apart by label as well
  // as by id.
  EXPECT_EQ(first->entities[0].label, "a (local)");
  EXPECT_EQ(first->entities[1].label, "a (remote)");
}

// Sorting has to use the final ids. '-' comes before ':' in ASCII, so "a-b" precedes "a:local",
// although the plain "a" would have come before "a-b".
TEST(Merge, ConflictCopiesSortAmongNeighbours) {
  auto out = merge_revisions(std::nullopt, manifest({entity("mcp", "a", {{"x", 1}}), entity("mcp", "a-b")}),
                             manifest({entity("mcp", "a", {{"x", 2}})}));
  EXPECT_EQ(ids(out->entities), (std::vector<std::string>{"a-b", "a:local", "a:remote"}));
}

// Application preferences are compared by field against the base. With theme changed locally to
// "light" and language remotely to "de", the result holds both changes. A conflict arises only
// when one field ends up different on both sides, and removing a field counts as changing it.
TEST(Merge, ApplicationPreferencesMergeFieldByField) {
  auto app = [](json p) { return entity("application", "application", std::move(p)); };
  const auto b = app({{"theme", "dark"}, {"language", "en"}, {"fontScale", 1}});
  // Three rows need care. 2 and 2.0 compare equal as json values, yet the merge must treat them as
  // different changes. A deleted remote is not merged by field, even when the local side equals
  // the base. On a first sync the missing base acts like an empty object, so an empty local side
  // takes the remote theme, but a payload that is not an object still conflicts.
  struct Case {
    const char* what;
    Opt base;
    PortableEntity local, remote;
    std::optional<json> merged;  // none: the two copies
  } cases[] = {
      {"different fields", manifest({b}), app({{"theme", "light"}, {"language", "en"}, {"fontScale", 1}}),
       app({{"theme", "dark"}, {"language", "de"}, {"fontScale", 1}}),
       json{{"theme", "light"}, {"language", "de"}, {"fontScale", 1}}},
      {"same field, same value", manifest({b}), app({{"theme", "x"}, {"language", "en"}, {"fontScale", 1}}),
       app({{"theme", "x"}, {"language", "de"}, {"fontScale", 1}}), json{{"theme", "x"}, {"language", "de"}, {"fontScale", 1}}},
      {"same field, other value", manifest({b}), app({{"theme", "x"}, {"language", "en"}, {"fontScale", 1}}),
       app({{"theme", "y"}, {"language", "en"}, {"fontScale", 1}}), std::nullopt},
      {"removed vs changed", manifest({b}), app({{"language", "en"}, {"fontScale", 1}}),
       app({{"theme", "y"}, {"language", "en"}, {"fontScale", 1}}), std::nullopt},
      {"integer vs float", manifest({b}), app({{"theme", "dark"}, {"language", "en"}, {"fontScale", 2}}),
       app({{"theme", "dark"}, {"language", "en"}, {"fontScale", 2.0}}), std::nullopt},
      {"remote deleted", manifest({b}), b, deleted(app({{"theme", "dark"}})), std::nullopt},
      {"first sync, empty local", std::nullopt, app(json::object()), app({{"theme", "y"}}), json{{"theme", "y"}}},
      {"first sync, remote not an object", std::nullopt, app(json::object()), app(json::array()), std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = merge_revisions(c.base, manifest({c.local}), manifest({c.remote}));
    ASSERT_TRUE(out) << c.what;
    if (c.merged) {
      ASSERT_EQ(out->entities.size(), 1u) << c.what;
      EXPECT_EQ(out->entities[0].payload, *c.merged) << c.what;
      // Refreshing a copy must not alter the digest: the merge has to compute it for the merged
      // payload, not carry over that of either side.
      auto check = out->entities[0];
      domains::refresh_entity_digest(check);
      EXPECT_EQ(check.digest, out->entities[0].digest) << c.what;
      EXPECT_TRUE(out->conflicts.empty()) << c.what;
    } else {
      ASSERT_EQ(out->conflicts.size(), 1u) << c.what;
      // The reason depends on whether there was a base, not on which field clashed.
      EXPECT_EQ(out->conflicts[0].reason, c.base ? "same-application-field-changed-on-both-devices"
                                                 : "independent-initial-identities")
          << c.what;
    }
  }
}

// The limit applies to the merged result. Each input holds 4096 entities, but the differing "zz"
// becomes two copies, which makes 4095 + 2 = 4097.
TEST(Merge, Limit) {
  Entities many;
  for (int i = 0; i < 4095; ++i) many.push_back(entity("mcp", "e" + std::to_string(i)));
  auto local = many, remote = many;
  local.push_back(entity("mcp", "zz", {{"v", 1}}));
  remote.push_back(entity("mcp", "zz", {{"v", 2}}));
  auto over = merge_revisions(std::nullopt, manifest(local), manifest(remote));  // 4095 + two copies
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message, "CONFIG_SYNC_LIMIT_EXCEEDED: revision contains too many entities");
  // With "zz" equal on both sides it is kept once, and 4096 entities pass.
  remote.back() = local.back();
  EXPECT_TRUE(merge_revisions(std::nullopt, manifest(local), manifest(remote)));  // exactly 4096
}

// Five entities are in the base and one is left locally. Only the skill becomes a new tombstone;
// the others show the cases in which an absence is not read as a deletion.
TEST(Merge, Tombstones) {
  const auto cred = entity("credentials", "c"), mcp = entity("mcp", "m"), skill = entity("skills", "s"),
             gone = deleted(entity("plugins", "p")), kept = entity("application", "application");
  auto local = manifest({kept});
  add_deletion_tombstones(manifest({cred, mcp, skill, gone, kept}), local, {{"mcp", false}});
  ASSERT_EQ(local.entities.size(), 5u);
  auto find = [&](const std::string& id) { return *std::find_if(local.entities.begin(), local.entities.end(),
                                                                 [&](const auto& e) { return e.entityId == id; }); };
  // The credentials entity and the one from the switched-off "mcp" category return unchanged, and
  // an existing tombstone is carried over as it is.
  EXPECT_EQ(find("c"), cred);
  EXPECT_EQ(find("m"), mcp);
  EXPECT_EQ(find("p"), gone);
  EXPECT_TRUE(find("s").deleted);
  // The new tombstone has a digest of its own, equal to that of the fixture's tombstone for the
  // same entity.
  EXPECT_NE(find("s").digest, skill.digest);
  EXPECT_EQ(find("s").digest, deleted(skill).digest);
  auto untouched = manifest({kept});
  // Without a base there is nothing to tell a deletion from an entity that never existed, so
  // nothing is added.
  add_deletion_tombstones(std::nullopt, untouched, {});
  EXPECT_EQ(untouched.entities.size(), 1u);
}

// The two revisions differ only in a skill, so switching off "skills" makes them equivalent.
TEST(Merge, Equivalence) {
  auto m1 = manifest({entity("mcp", "a"), entity("skills", "s", {{"x", 1}})});
  auto m2 = manifest({entity("mcp", "a"), entity("skills", "s", {{"x", 2}})});
  EXPECT_FALSE(manifests_equivalent(m1, m2, {}));
  EXPECT_TRUE(manifests_equivalent(m1, m2, {{"skills", false}}));
  // The digest stays the same here, so the comparison must look at the label too.
  auto relabelled = m1;
  relabelled.entities[0].label = "other";
  EXPECT_FALSE(manifests_equivalent(m1, relabelled, {}));
  // A missing revision counts as an empty one, and is equivalent only to a revision without
  // entities.
  EXPECT_TRUE(manifests_equivalent(std::nullopt, manifest({}), {}));
  EXPECT_FALSE(manifests_equivalent(std::nullopt, manifest({entity("mcp", "a")}), {}));
}

}  // namespace
}  // namespace host::config_sync::engine::test
