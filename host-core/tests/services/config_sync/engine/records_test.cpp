// The text forms of the pending bundle, its approvals and conflicts, entities and the baseline.
#include "fixture.hpp"

#include "services/config_sync/engine/record_io.hpp"
#include "core/records/direct_text.hpp"

namespace host::config_sync::engine::test {
namespace {

// The smallest manifest text used here; the bundle and baseline texts embed it.
const std::string kManifest =
    R"({"format":"yorl-work-config-revision","version":1,"revisionId":"r","createdAt":"c","entities":[],"resourceIds":[]})";
// Leaves out resourceIds and lists the payload keys out of order, so that reading shows the
// default and writing shows the sorting.
const std::string kEntity =
    R"({"domain":"mcp","entityId":"e","label":"E","deleted":false,"requiresApproval":true,"secretBearing":false,)"
    R"("mappingRequired":false,"digest":"d","payload":{"b":1,"a":{"d":2,"c":3}}})";

// Puts more members after the manifest; rest has to begin with its own comma, or be empty.
std::string bundle_text(const std::string& rest) { return "{\"manifest\":" + kManifest + rest + "}"; }

TEST(BundleText, Reading) {
  // Only the manifest, the approvals and the remote revision id are given. The other members take
  // their defaults, and the journal state becomes "staged".
  auto minimal = deserialize_pending_bundle(bundle_text(R"(,"approvals":[],"remoteRevisionId":"r")"));
  ASSERT_TRUE(minimal) << minimal.error();
  EXPECT_FALSE(minimal->localBefore);
  EXPECT_TRUE(minimal->resources.empty());
  EXPECT_TRUE(minimal->conflicts.empty());
  EXPECT_EQ(minimal->journalState, "staged");

  // Mixes the two accepted forms: a record may be an object with named members or an array in
  // member order. The second approval stops after the reason, so its approved flag defaults to
  // false. The unknown member "other" is skipped together with its nested content.
  auto full = deserialize_pending_bundle(bundle_text(
      R"(,"localBefore":null,"resources":{"x":[0,255]},"approvals":[{"approvalId":"a","entity":)" + kEntity +
      R"(,"reason":"conflict"},["b",)" + kEntity + R"(,"mapping"]],"conflicts":[["mcp","e","E","l","r","x"]],)"
      R"("journalState":"Applying","remoteRevisionId":"","other":{"deep":[[1]]})"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->resources.at("x"), (std::vector<std::uint8_t>{0, 255}));
  EXPECT_FALSE(full->approvals[0].approved);
  EXPECT_FALSE(full->approvals[1].approved);
  // State names are matched by case: "Applying" is read without an error but is not the applying
  // state.
  EXPECT_NE(full->journalState, records::kJournalApplying);
  EXPECT_EQ(full->approvals[0].entity.payload, (json{{"a", {{"c", 3}, {"d", 2}}}, {"b", 1}}));

  // In array form the position identifies the member, so the defaults have to be written out:
  // localBefore, resources, approvals, conflicts and journal state stand between the manifest and
  // the remote id.
  auto array = deserialize_pending_bundle("[" + kManifest + R"(,null,{},[],[],"staged","r"])");
  ASSERT_TRUE(array) << array.error();
  EXPECT_EQ(*array, *minimal);

  // An empty needle only demands that the text is refused, whatever the message. Null is no
  // substitute for leaving out conflicts or resources, although localBefore accepts it. Resource
  // bytes must be whole numbers from 0 to 255, so 256, -1 and 1.5 all fail. Too many elements, a
  // repeated member, text after the closing brace and 200 nested arrays are refused too.
  struct Bad {
    std::string text, needle;
  } bad[] = {
      {bundle_text(R"(,"remoteRevisionId":"r")"), "missing field `approvals`"},
      {bundle_text(R"(,"approvals":[],"conflicts":null,"remoteRevisionId":"r")"), "sequence"},
      {bundle_text(R"(,"approvals":[],"resources":null,"remoteRevisionId":"r")"), "map"},
      {bundle_text(R"(,"approvals":[],"journalState":"a","journalState":"b","remoteRevisionId":"r")"),
       "duplicate field `journalState`"},
      {"[" + kManifest + R"(,null,{},[],[],"staged"])", "struct PendingBundle with 7 elements"},
      {"[" + kManifest + R"(,null,{},[],[],"staged","r",1])", ""},
      {bundle_text(R"(,"resources":{"x":[256]},"approvals":[],"remoteRevisionId":"r")"), "u8"},
      {bundle_text(R"(,"resources":{"x":[-1]},"approvals":[],"remoteRevisionId":"r")"), "u8"},
      {bundle_text(R"(,"resources":{"x":[1.5]},"approvals":[],"remoteRevisionId":"r")"), "u8"},
      {bundle_text(R"(,"approvals":[["a",)" + kEntity + R"(]],"remoteRevisionId":"r")"),
       "struct PendingApproval with 4 elements"},
      {bundle_text(R"(,"approvals":[],"conflicts":[{"domain":"d","entityId":"e","localDigest":"l","remoteDigest":"r","reason":"x"}],"remoteRevisionId":"r")"),
       "missing field `label`"},
      {bundle_text(R"(,"approvals":[],"remoteRevisionId":"r"} x)"), ""},
      {std::string(200, '[') + std::string(200, ']'), ""},
  };
  for (const auto& b : bad) {
    auto out = deserialize_pending_bundle(b.text);
    ASSERT_FALSE(out) << b.text;
    // Looks for a fragment only, so the rest of the message may change without breaking the table.
    EXPECT_NE(out.error().find(b.needle), std::string::npos) << out.error();
  }
}

// Resource bytes are written as plain numbers, and absent or empty members are written out rather
// than omitted. The reader must give back an equal bundle from that text.
TEST(BundleText, WrittenFormReadsBack) {
  records::PendingBundle b;
  b.manifest = manifest({});
  b.resources = {{"z", {0, 255, 10}}};
  b.remoteRevisionId = "r1";
  const std::string text = write_pending_bundle_text(b);
  EXPECT_NE(text.find(R"("localBefore":null,"resources":{"z":[0,255,10]},"approvals":[],"conflicts":[])"),
            std::string::npos);
  EXPECT_EQ(*deserialize_pending_bundle(text), b);
}

TEST(EntityText, FormsAndDefaults) {
  auto read = [](const std::string& t) { return records::decode_text<records::PortableEntity>(t); };
  auto e = read(kEntity);
  ASSERT_TRUE(e) << e.error();
  EXPECT_TRUE(e->resourceIds.empty());
  // Members are written in a fixed order, payload keys are sorted at every depth, and the empty
  // resource list appears although the input had none.
  EXPECT_EQ(records::direct_text(*e),
            R"({"domain":"mcp","entityId":"e","label":"E","deleted":false,"requiresApproval":true,"secretBearing":false,)"
            R"("mappingRequired":false,"digest":"d","payload":{"a":{"c":3,"d":2},"b":1},"resourceIds":[]})");
  // Nine elements are enough because only the last member, the resource ids, has a default. Eight
  // fail for lack of a payload, and eleven are one too many.
  auto nine = read(R"(["mcp","e","E",false,false,false,false,"d",null])");
  ASSERT_TRUE(nine) << nine.error();
  EXPECT_TRUE(nine->payload.is_null());
  EXPECT_NE(read(R"(["mcp","e","E",false,false,false,false,"d"])").error().find("struct PortableEntity with 10 elements"),
            std::string::npos);
  EXPECT_FALSE(read(R"(["mcp","e","E",false,false,false,false,"d",null,[],1])"));
  EXPECT_NE(read(R"({"domain":"mcp","entityId":"e"})").error().find("missing field `label`"), std::string::npos);
  // A null payload is a value, as the nine-element form shows; a missing payload is an error.
  json without_payload = json::parse(kEntity);
  without_payload.erase("payload");
  EXPECT_NE(read(without_payload.dump()).error().find("missing field `payload`"), std::string::npos);
  // An unknown member is ignored, so text with an extra flag reads as the same entity.
  json with_flag = json::parse(kEntity);
  with_flag["futureFlag"] = true;
  EXPECT_EQ(*read(with_flag.dump()), *e);
}

TEST(BaselineText, Reading) {
  // White space may follow the value, but a second value may not, even an empty object. Both
  // revisions are required in either form.
  const std::string text = "{\"shared\":" + kManifest + ",\"observed\":" + kManifest + "}";
  EXPECT_TRUE(deserialize_baseline(text + " \r\n\t"));
  EXPECT_FALSE(deserialize_baseline(text + " {}"));
  EXPECT_NE(deserialize_baseline("{\"shared\":" + kManifest + "}").error().find("missing field `observed`"),
            std::string::npos);
  EXPECT_NE(deserialize_baseline("[" + kManifest + "]").error().find("struct Baseline with 2 elements"), std::string::npos);
}

// This record is decoded from a parsed json value, not from text. Its five members have no
// defaults: two elements are too few and six too many, each with its own message.
TEST(ConflictResolutionValue, Forms) {
  EXPECT_EQ(*deserialize_conflict_resolution(json::array({"d", "e", "l", "r", true})),
            (records::ConflictResolution{"d", "e", "l", "r", true}));
  EXPECT_NE(deserialize_conflict_resolution(json::array({"d", "e", "l", "r", true, 1})).error().find("fewer elements in array"),
            std::string::npos);
  EXPECT_NE(deserialize_conflict_resolution(json::array({"d", "e"})).error().find("struct ConflictResolution with 5 elements"),
            std::string::npos);
  // Values are not converted: "yes" is not taken for a boolean, nor null for a string.
  EXPECT_FALSE(deserialize_conflict_resolution(
      {{"domain", "d"}, {"entityId", "e"}, {"localDigest", "l"}, {"remoteDigest", "r"}, {"chooseLocal", "yes"}}));
  EXPECT_FALSE(deserialize_conflict_resolution(
      {{"domain", nullptr}, {"entityId", "e"}, {"localDigest", "l"}, {"remoteDigest", "r"}, {"chooseLocal", true}}));
}

// Entities of the "projects" domain are dropped together with their resource ids. The manifest's
// list is then rebuilt from what remains, sorted and without duplicates: {"z", "a", "a"} gives
// {"a", "z"}, and "stale" goes because no entity refers to it.
TEST(Normalisation, ResourceIds) {
  auto m = manifest({entity("projects", "p"), entity("skills", "s")});
  m.entities[0].resourceIds = {"only-projects"};
  m.entities[1].resourceIds = {"z", "a", "a"};
  m.resourceIds = {"stale"};
  normalize_resource_ids(m);
  ASSERT_EQ(m.entities.size(), 1u);
  EXPECT_EQ(m.resourceIds, (std::vector<std::string>{"a", "z"}));
}

}  // namespace
}  // namespace host::config_sync::engine::test
