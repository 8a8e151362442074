// Payloads of synchronised items: the store's own members pass through untouched, the
// members sync adds are read apart from them, and local-only members can be cut out.
#include <gtest/gtest.h>

#include "core/records/config_sync_payloads.hpp"
#include "record_cases.hpp"

namespace host::records {
namespace {

// Encodes, decodes and trims the payloads that carry synchronised items. Payloads with a
// `definition` keep an item's own JSON members there and hold the sync members in typed fields;
// encoding merges both into one flat object, and decoding splits them again. `erase_members` cuts
// the members named in a list, before encoding or after decoding. The tables pair JSON text with
// either the decoded value or the exact error text.
TEST(SyncPayloads, SkillKeepsItsOwnMembersApartFromWhatSyncAdds) {
  Json form = test::parse_or_fail(
      R"({"id":"s","name":"S","level":"project","projectPath":"/home/u/p","path":"/home/u/p/s.md",)"
      R"("sizeBytes":9,"createdAt":"c","updatedAt":"u","enabled":true,"scope":{"mode":"all"},"source":"user"})");
  SkillPayload payload;
  payload.definition = form.get<PayloadMembers>();
  // Takes out `projectPath`, `path`, `sizeBytes` and both timestamps. `enabled` stays for a skill,
  // whereas the scheduled task list further down removes it.
  erase_members(payload.definition, kSkillLocalMembers);
  payload.bodyResourceId = "r1";
  payload.packageFiles = std::vector<SkillPackageFileRef>{{"a/b.txt", "r2"}};
  payload.projectLogicalId = "project:x";
  payload.projectRootPosition = Usize{1};

  const Json encoded = encode(payload);
  // `group` was not set above, yet it appears as null: an empty sync member is written out, not
  // left out.
  EXPECT_EQ(encoded, test::parse_or_fail(
                         R"({"id":"s","name":"S","level":"project","enabled":true,"scope":{"mode":"all"},)"
                         R"("source":"user","group":null,"bodyResourceId":"r1",)"
                         R"("packageFiles":[{"path":"a/b.txt","resourceId":"r2"}],)"
                         R"("projectLogicalId":"project:x","projectRootPosition":1})"));
  auto back = decode_value<SkillPayload>(encoded);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, payload);
  // The null `group` decodes to an empty sync member. If it landed in `definition` as well, the
  // round trip would not give back an equal payload.
  EXPECT_FALSE(back->definition.contains("group"));
}

TEST(SyncPayloads, DecodingTable) {
  McpServerPayload mcp;
  mcp.envKeys = std::vector<std::string>{"A", "B"};
  mcp.definition = test::parse_or_fail(R"({"id":"m","transport":"stdio"})").get<PayloadMembers>();
  test::expect_value_cases<McpServerPayload>({
      {R"({"id":"m","transport":"stdio","envKeys":["A","B"]})", mcp},
      {R"({"envKeys":"A"})", "invalid type: string \"A\", expected a sequence"},
      {R"({"projectRootPosition":-1})", "invalid value: integer `-1`, expected usize"},
  });
  // `portableApiKey` is lifted out of the provider's own members, and its absence gives an empty
  // field, not an error.
  test::expect_value_cases<ProviderPayload>({
      {R"({"portableApiKey":"k","id":"p"})",
       ProviderPayload{"k", test::parse_or_fail(R"({"id":"p"})").get<PayloadMembers>()}},
      {R"({"id":"p"})", ProviderPayload{std::nullopt, test::parse_or_fail(R"({"id":"p"})").get<PayloadMembers>()}},
  });
  // This payload has no `definition` to collect leftovers, so `extra` is dropped, while the
  // payloads above would carry it along.
  test::expect_value_cases<InstructionsPayload>({
      {R"({"scope":"global","content":"x\n","extra":1})",
       InstructionsPayload{"global", std::nullopt, std::nullopt, std::nullopt, std::nullopt, "x\n"}},
      {R"({"content":3})", "invalid type: integer `3`, expected a string"},
  });
  // A fault inside a list element surfaces as the element's own message, without its index.
  test::expect_value_cases<SkillPayload>({
      {R"({"packageFiles":[{"path":"a"}]})", "missing field `resourceId`"},
  });
}

TEST(SyncPayloads, FolderMembersAndLocalMembersAreCutOut) {
  auto task = test::parse_or_fail(
      R"({"id":"t","title":"T","workspacePath":"/w","enabled":true,"lastRunAt":null,"nextRunAt":1,)"
      R"("createdAt":"c","updatedAt":"u","archived":false})").get<PayloadMembers>();
  erase_members(task, kScheduledTaskLocalMembers);
  EXPECT_EQ(Json(task), test::parse_or_fail(R"({"id":"t","title":"T","archived":false})"));
  auto remote = test::parse_or_fail(R"({"id":"x","path":"/etc","projectPath":"/p","workspacePath":"/w"})");
  auto decoded = decode_value<ScheduledTaskPayload>(remote);
  ASSERT_TRUE(decoded.has_value());
  // Decoding alone cuts nothing: the three folder members sit in `definition` until this call
  // removes them.
  erase_members(decoded->definition, kFolderMembers);
  EXPECT_EQ(Json(decoded->definition), test::parse_or_fail(R"({"id":"x"})"));
}

}  // namespace
}  // namespace host::records
