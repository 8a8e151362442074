// The remote head and revision rules, and how the next head is formed.
#include <gtest/gtest.h>

#include "services/config_sync/domains/digest.hpp"
#include "services/config_sync/engine_remote/remote_records.hpp"

namespace host::config_sync::engine_remote {
namespace {

using nlohmann::json;
using records::RemoteHead;
using records::RevisionManifest;

// The id doubles as the label, and payload and flags stay neutral, so a case differs only in what
// it passes.
records::PortableEntity entity(std::string domain, std::string id, std::vector<std::string> resources = {}) {
  return domains::portable_entity_from_owned(domain, id, id, json::object(), false, false, false, std::move(resources));
}

// The revision id is fixed to "rev", which is what callers must request. The resource list is
// given apart from the entities' own lists, so that a case can make the two disagree.
RevisionManifest revision(std::vector<records::PortableEntity> entities, std::vector<std::string> resources = {}) {
  return {"yorl-work-config-revision", 1, "rev", {}, "2026-01-01T00:00:00.120+00:00", std::move(entities),
          std::move(resources)};
}

TEST(RemoteIds, Rule) {
  // 128 characters is the longest id accepted, and a single dot or colon inside an id is fine.
  for (std::string ok : std::vector<std::string>{std::string("a:b"), std::string("a.b"), std::string(128, 'x'), "0b9f5a52-7c1d-4c3e-9a57-2f1e8f0c1d2e"})
    EXPECT_TRUE(check_remote_part(ok, "revision")) << ok;
  // Separators, spaces and the empty id are refused, and so is a double dot even in the middle of
  // a name. 129 characters is one too many.
  for (std::string bad : std::vector<std::string>{std::string(), std::string(".."), std::string("."), "a/b", "a\\b", "a b", "a..b", std::string(129, 'x')}) {
    auto out = check_remote_part(bad, "revision");
    ASSERT_FALSE(out) << bad;
    EXPECT_EQ(out.error().message, "CONFIG_SYNC_INVALID: unsafe remote revision id");
  }
}

// A history must be non-empty, begin with the head's own revision id, hold no id twice and have at
// most 30 entries.
TEST(RemoteHeads, Rules) {
  auto head = [](std::vector<std::string> history, std::string id = "a") {
    return RemoteHead{"yorl-work-config-sync-s3", 1, id, std::move(history)};
  };
  std::vector<std::string> thirty;
  // Entry 0 is "a", the default id of head(), so the full list of 30 meets the rule on the first
  // entry.
  for (int i = 0; i < 30; ++i) thirty.push_back(i == 0 ? "a" : "r" + std::to_string(i));
  EXPECT_TRUE(check_remote_head(head(thirty)));
  auto too_long = thirty;
  too_long.push_back("r30");
  const std::string history = "CONFIG_SYNC_INVALID: remote history index is invalid";
  // In order: empty, first entry not the head's id, "b" twice, and 31 entries. All four give the
  // same message.
  for (const auto& h : {head({}), head({"b", "a"}), head({"a", "b", "b"}), head(too_long)})
    EXPECT_EQ(check_remote_head(h).error().message, history);
  // The history is valid in both heads, so the version or the format alone causes the refusal, and
  // it is reported as UNSUPPORTED, not INVALID.
  auto v2 = head({"a"});
  v2.version = 2;
  auto foreign = head({"a"});
  foreign.format = "yorl-work-config-revision";
  for (const auto& h : {v2, foreign})
    EXPECT_EQ(check_remote_head(h).error().message, "CONFIG_SYNC_UNSUPPORTED: remote head format is not supported");

  // Text: declaration order both ways.
  const std::string text = R"({"format":"yorl-work-config-sync-s3","version":1,"revisionId":"a","history":["a"]})";
  EXPECT_EQ(encode_remote_head(*parse_remote_head(text)), text);
  // The array form is refused even though it is valid JSON; a head must be an object with its four
  // named fields.
  EXPECT_NE(parse_remote_head(R"(["f",1,"a"])").error().message.find("struct RemoteHead with 4 elements"), std::string::npos);
}

TEST(RemoteHeads, Next) {
  EXPECT_EQ(next_remote_head("n", std::nullopt).history, (std::vector<std::string>{"n"}));
  std::vector<std::string> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back("r" + std::to_string(i));
  // Adding "n" to r0..r29 makes 31 entries, so the oldest, r29, falls off and r28 becomes the
  // last.
  auto next = next_remote_head("n", RemoteHead{"f", 1, "r0", thirty});
  ASSERT_EQ(next.history.size(), 30u);
  EXPECT_EQ(next.history.front(), "n");
  EXPECT_EQ(next.history.back(), "r28");
  // An id already in the history moves to the front instead of being repeated, since
  // check_remote_head refuses duplicates. The format is written anew, not copied from the "f" of
  // the previous head.
  auto again = next_remote_head("r5", RemoteHead{"f", 1, "r0", {"r0", "r5", "r6"}});
  EXPECT_EQ(again.history, (std::vector<std::string>{"r5", "r0", "r6"}));
  EXPECT_EQ(again.format, "yorl-work-config-sync-s3");
}

TEST(RemoteRevisions, AcceptedAndNormalised) {
  // Accepting edits `r` in place: the projects entity goes, and "only-p" with it because no other
  // entity uses it. The ids left, z, a, a, become a, z.
  auto r = revision({entity("skills", "s", {"z", "a"}), entity("projects", "p", {"only-p"})}, {"z", "a", "a", "only-p"});
  ASSERT_TRUE(accept_remote_revision(r, "rev"));
  EXPECT_EQ(r.entities.size(), 1u);
  EXPECT_EQ(r.resourceIds, (std::vector<std::string>{"a", "z"}));

  // Each case breaks one rule. The reference check works both ways: "b" is listed but unused, then
  // "a" is used but unlisted. "a/b" is both used and listed, so that the id rule is what refuses
  // it.
  struct Case {
    RevisionManifest revision;
    std::string requested, error;
  } cases[] = {
      {revision({}), "other", "CONFIG_SYNC_UNSUPPORTED: remote revision is invalid"},
      {revision(std::vector<records::PortableEntity>(4097, entity("mcp", "m"))), "rev",
       "CONFIG_SYNC_UNSUPPORTED: remote revision is invalid"},
      {revision({entity("themes", "t")}), "rev", "CONFIG_SYNC_UNSUPPORTED: remote domain themes is not supported"},
      {revision({entity("mcp", std::string(257, 'e'))}), "rev", "CONFIG_SYNC_LIMIT_EXCEEDED: remote entity is too large"},
      {revision({entity("mcp", "m", {"a"})}, {"a", "b"}), "rev",
       "CONFIG_SYNC_INVALID: remote revision resource references do not match"},
      {revision({entity("mcp", "m", {"a"})}), "rev", "CONFIG_SYNC_INVALID: remote revision resource references do not match"},
      {revision({entity("mcp", "m", {"a/b"})}, {"a/b"}), "rev", "CONFIG_SYNC_INVALID: unsafe remote object id"},
  };
  // The reference is not const because accepting may rewrite the revision.
  for (auto& c : cases) {
    auto out = accept_remote_revision(c.revision, c.requested);
    ASSERT_FALSE(out) << c.error;
    EXPECT_EQ(out.error().message, c.error);
  }
  // Id, label and payload all sit at their upper limits together. The label is set separately
  // because entity() copies the id into it.
  auto bounds = revision({entity("mcp", std::string(256, 'e'))});
  bounds.entities[0].label = std::string(512, 'l');
  bounds.entities[0].payload = std::string(524286, 'p');  // 524288 bytes with its quotes
  EXPECT_TRUE(accept_remote_revision(bounds, "rev"));
  // The payload is measured as JSON text: 524287 characters and two quotes make 524289 bytes, one
  // over the limit.
  bounds.entities[0].payload = std::string(524287, 'p');
  EXPECT_FALSE(accept_remote_revision(bounds, "rev"));
}

TEST(RemoteRevisions, TextKeepsParentsAndTime) {
  auto r = revision({entity("mcp", "m")});
  const std::string text = encode_revision_manifest(r);
  // An empty parents list is still written out, in its declared place.
  EXPECT_NE(text.find(R"("revisionId":"rev","parents":[],"createdAt")"), std::string::npos);
  // A text without parents reads as an empty list and an unknown field is ignored. Dumping this
  // json object also sorts its keys, so reading does not depend on their order.
  json without_parents = json::parse(text);
  without_parents.erase("parents");
  without_parents["extra"] = 1;
  EXPECT_EQ(*parse_revision_manifest(without_parents.dump()), r);
}

TEST(Publication, Checks) {
  auto r = revision({entity("mcp", "m", {"a"})}, {"a"});
  // The second argument is the set of resource ids at hand, which must match the manifest's; one
  // extra id is enough to refuse.
  EXPECT_TRUE(check_publishable(r, {"a"}));
  EXPECT_EQ(check_publishable(r, {"a", "b"}).error().message,
            "CONFIG_SYNC_INVALID: local revision resource references do not match");
  // Reading drops projects entities quietly, but publishing one is an error.
  auto projects = revision({entity("projects", "p")});
  EXPECT_EQ(check_publishable(projects, {}).error().message,
            "CONFIG_SYNC_LIMIT_EXCEEDED: local entity is too large or unsupported");
  // The same count is refused on reading too, but there as UNSUPPORTED.
  auto many = revision(std::vector<records::PortableEntity>(4097, entity("mcp", "m")));
  EXPECT_EQ(check_publishable(many, {}).error().message, "CONFIG_SYNC_LIMIT_EXCEEDED: local revision is too large");
}

}  // namespace
}  // namespace host::config_sync::engine_remote
