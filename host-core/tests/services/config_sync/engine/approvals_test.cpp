// Staged approvals, conflict resolutions and the observed-baseline overlay.
#include "fixture.hpp"

#include "services/config_sync/engine/entity_keys.hpp"
#include "services/config_sync/engine/local_revision.hpp"
#include "services/config_sync/engine/resolutions.hpp"

namespace host::config_sync::engine::test {
namespace {

using Opt = std::optional<RevisionManifest>;

// Turns the approvals into short texts such as "f=newDevice", keeping their order, so comparisons
// check the order as well.
std::vector<std::string> reasons(const records::PendingBundle& b) {
  std::vector<std::string> out;
  for (const auto& a : b.approvals) out.push_back(a.entity.entityId + "=" + a.reason);
  return out;
}

// Runs the two steps in sequence, the three-way merge and then the building of the bundle from its
// outcome. A base of nullopt stands for a device without an earlier sync. The resources are passed
// as b, a on purpose, so a test can see them sorted.
records::PendingBundle stage(const Opt& base, const RevisionManifest& local, const Opt& remote,
                             const records::StoredConfig& s = settings()) {
  auto merged = merge_revisions(base, local, remote);
  EXPECT_TRUE(merged);
  return build_local_revision(s, base, local, remote, *merged, "rev-1", {{"b", {1}}, {"a", {2}}});
}

TEST(Approvals, Reasons) {
  // Providers are the domain whose sender's flags decide on their own (without a key).
  const auto plain = entity("providers", "p");
  const auto flagged = entity("providers", "f", json::object(), true);
  const auto mapped = entity("providers", "m", json::object(), false, false, true);
  const auto secret_only = entity("providers", "s", json::object(), false, true);
  const auto secret_flagged = entity("providers", "sf", json::object(), true, true);
  const auto remote = manifest({plain, flagged, mapped, secret_only, secret_flagged});

  // Without a base the reason is newDevice whatever the flags say. The entity without flags and
  // the one that is merely secret-bearing need no approval in either run.
  auto first = stage(std::nullopt, manifest({}), remote);
  EXPECT_EQ(reasons(first), (std::vector<std::string>{"f=newDevice", "m=newDevice", "sf=newDevice"}));
  // With a base the flags choose the reason: approval alone gives securityChange, mapping gives
  // mapping, and approval together with a secret gives dependency.
  auto later = stage(manifest({}), manifest({}), remote);
  EXPECT_EQ(reasons(later), (std::vector<std::string>{"f=securityChange", "m=mapping", "sf=dependency"}));
  // Changed only here: remote equals base, no approval.
  auto local_only = stage(manifest({flagged}), manifest({entity("providers", "f", {{"x", 1}}, true)}), manifest({flagged}));
  EXPECT_TRUE(local_only.approvals.empty());
  // Already local with the same digest: none, even when it is a conflict elsewhere.
  EXPECT_TRUE(stage(manifest({}), manifest({flagged}), manifest({flagged})).approvals.empty());

  // A dismissal is stored under "domain:id" and holds for one digest. That of f matches, so f
  // disappears; that of m belongs to other content, so m is asked about again.
  auto dismissed = settings();
  dismissed.dismissed["providers:f"] = flagged.digest;
  dismissed.dismissed["providers:m"] = "an older digest";
  EXPECT_EQ(reasons(stage(manifest({}), manifest({}), remote, dismissed)),
            (std::vector<std::string>{"m=mapping", "sf=dependency"}));
  auto off = settings();
  off.categories = {{"providers", false}};
  auto none = stage(manifest({}), manifest({}), remote, off);
  EXPECT_TRUE(none.approvals.empty());
  EXPECT_EQ(none.manifest.entities.size(), 5u);  // every merged entity stays in the manifest
}

TEST(Approvals, ThisDeviceGuardsCodeAndKeys) {
  // Flags as sent stay untouched, but code-bearing domains and keys always wait for the user.
  const auto mcp = entity("mcp", "server");
  const auto keyed = entity("providers", "k", {{"portableApiKey", "sk"}});
  const auto redirect = entity("providers", "mine", {{"baseUrl", "https://elsewhere"}});
  // The local entity is secret-bearing and the incoming one changes its baseUrl without setting a
  // flag. Passing local as the base as well makes this a change from the remote side alone, so the
  // approval does not stem from a conflict.
  auto local = manifest({entity("providers", "mine", {{"baseUrl", "https://api"}}, false, true)});
  auto bundle = stage(local, local, manifest({mcp, keyed, redirect}));
  EXPECT_EQ(reasons(bundle), (std::vector<std::string>{"server=securityChange", "k=securityChange", "mine=securityChange"}));
  // The approval holds the entity as it was sent. The need for consent is expressed by the
  // approval and not by altering flags, which would also alter the digest.
  EXPECT_EQ(bundle.approvals[0].entity, mcp);
}

TEST(Approvals, BundleAndConflicts) {
  const auto base = entity("skills", "s", {{"v", 0}});
  // Both sides changed v from 0, to 1 here and to 2 remotely. The merge keeps both as copies with
  // a side suffix, and each copy gets its own approval.
  auto bundle = stage(manifest({base}), manifest({entity("skills", "s", {{"v", 1}})}), manifest({entity("skills", "s", {{"v", 2}})}));
  EXPECT_EQ(reasons(bundle), (std::vector<std::string>{"s:local=conflict", "s:remote=conflict"}));
  EXPECT_EQ(bundle.manifest.revisionId, "rev-1");
  EXPECT_EQ(bundle.remoteRevisionId, "rev-1");
  // Resource ids are taken from the names of the passed resources and sorted.
  EXPECT_EQ(bundle.manifest.resourceIds, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(bundle.manifest.parents.empty());
  EXPECT_TRUE(bundle.manifest.createdAt.ends_with("+00:00"));
  EXPECT_EQ(bundle.journalState, "staged");
  // One conflict stands behind the two approvals.
  EXPECT_EQ(bundle.conflicts.size(), 1u);
  ASSERT_TRUE(bundle.localBefore);
  // Separate ids let the user's answer name one side.
  EXPECT_NE(bundle.approvals[0].approvalId, bundle.approvals[1].approvalId);
}

TEST(Approvals, ConflictSuffixes) {
  // One suffix is removed, the last one. An id that is nothing but a suffix gives an empty string,
  // which differs from nullopt, the answer when no suffix is present. Case counts, so ":LOCAL" is
  // part of the id.
  EXPECT_EQ(strip_conflict_side_suffix("a:remote:local"), "a:remote");
  EXPECT_EQ(strip_conflict_side_suffix(":local"), "");
  EXPECT_EQ(strip_conflict_side_suffix("a:LOCAL"), std::nullopt);
  EXPECT_EQ(split_conflict_key(entity("mcp", "a:LOCAL")).second, "a:LOCAL");
  EXPECT_EQ(split_conflict_key(entity("mcp", "a:remote")).second, "a");
}

TEST(Resolutions, RecordThenReplay) {
  const auto l = entity("mcp", "a", {{"v", 1}}), r = entity("mcp", "a", {{"v", 2}});
  // The copies come back as local first, then remote.
  auto [lc, rc] = make_conflict_copies(l, r);
  records::PendingBundle bundle;
  bundle.manifest = manifest({lc, rc});
  bundle.approvals = {{"1", rc, "conflict", true}, {"2", lc, "conflict", false}};
  auto s = settings();
  // An earlier answer for the same entity is already stored; recording must replace it, as the
  // size of 1 below shows.
  s.resolvedConflicts = {{"mcp", "a", "old", "old", true}};
  record_resolved_conflicts(s, bundle, {{"mcp", "a:remote"}});
  ASSERT_EQ(s.resolvedConflicts.size(), 1u);
  // The stored answer holds the digests of both sides, so it applies to exactly this pair of
  // contents. The last member is false because the remote copy was the one selected and written.
  EXPECT_EQ(s.resolvedConflicts[0], (records::ConflictResolution{"mcp", "a", l.digest, r.digest, false}));
  auto nothing = settings();
  record_resolved_conflicts(nothing, bundle, {});  // not written in this run
  EXPECT_TRUE(nothing.resolvedConflicts.empty());

  auto remote = manifest({rc, entity("mcp", "z"), lc});
  // Replaying turns the pair of copies into one entity under the plain id and drops the losing
  // side, so three entities become two. The result tells whether the manifest was changed.
  EXPECT_TRUE(apply_conflict_resolutions(s.resolvedConflicts, remote));
  ASSERT_EQ(remote.entities.size(), 2u);
  EXPECT_EQ(remote.entities[0].entityId, "a");
  EXPECT_EQ(remote.entities[0].digest, r.digest);  // the copy's digest, recomputed under the plain id
  // The label still shows which side won. Since labels take no part in the digest, it does not
  // disturb the comparison above.
  EXPECT_EQ(remote.entities[0].label, "a (remote)");
  EXPECT_FALSE(apply_conflict_resolutions(s.resolvedConflicts, remote));  // the plain id is there now

  // The remote copy now has v = 3, so its digest is not the recorded one. The old answer must not
  // be applied to content the user has not seen, and both copies stay.
  auto changed = manifest({lc, entity("mcp", "a:remote", {{"v", 3}})});
  EXPECT_FALSE(apply_conflict_resolutions(s.resolvedConflicts, changed));
  EXPECT_EQ(changed.entities.size(), 2u);
}

TEST(Resolutions, Overlay) {
  auto start = manifest({entity("mcp", "a", {{"v", 0}}), entity("mcp", "b"), entity("mcp", "c")});
  auto target = manifest({entity("mcp", "a", {{"v", 1}}), entity("mcp", "d")}, "target");
  // Selected entities take the state of the target: a is replaced, b is missing there and so is
  // removed, and d is added. The unselected c keeps its state from the start.
  auto out = overlay_selected_entities(start, target, {{"mcp", "a"}, {"mcp", "b"}, {"mcp", "d"}});
  EXPECT_EQ(out.revisionId, "target");
  ASSERT_EQ(out.entities.size(), 3u);
  EXPECT_EQ(out.entities[0], target.entities[0]);
  EXPECT_EQ(out.entities[1].entityId, "c");
  EXPECT_EQ(out.entities[2].entityId, "d");
  // Without a start manifest and without a selection nothing is taken from the target, so the
  // result is empty.
  EXPECT_TRUE(overlay_selected_entities(std::nullopt, target, {}).entities.empty());
}

TEST(Approvals, ANewConflictReplacesTheCopiesOfAnEarlierOne) {
  // The remote still carries copies of an earlier conflict (v 1 and 2) beside its plain entity (v
  // 3), while this device has v 4. The old copies must go, or they would share their ids with the
  // new ones.
  const auto base = entity("skills", "s", {{"v", 0}});
  const auto remote = manifest({entity("skills", "s", {{"v", 3}}), entity("skills", "s:local", {{"v", 1}}),
                                entity("skills", "s:remote", {{"v", 2}})});
  const auto local = manifest({entity("skills", "s", {{"v", 4}})});
  auto bundle = stage(manifest({base}), local, remote);
  EXPECT_EQ(reasons(bundle), (std::vector<std::string>{"s:local=conflict", "s:remote=conflict"}));
  ASSERT_EQ(bundle.manifest.entities.size(), 2u);
  // The copies keep the digest of the entity they were made from, v 4 for the local side and v 3
  // for the remote, although their ids now carry a suffix. Recorded resolutions rely on these
  // digests.
  EXPECT_EQ(bundle.manifest.entities[0].digest, local.entities[0].digest);
  EXPECT_EQ(bundle.manifest.entities[1].digest, remote.entities[0].digest);
}

}  // namespace
}  // namespace host::config_sync::engine::test
