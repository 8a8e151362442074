/*
 * Pins the text forms of the plug-in records: registry text, compact encoding, manifest decoding
 * and the fallback market catalog. Output and decoding errors are compared as text, so a change in
 * member order, defaults or wording fails here. The summary and the catalog are also written and
 * read back, which ties the writers to the readers. Each test builds its own input and shares no
 * state with the others.
 */
#include <gtest/gtest.h>

#include "domain/plugins/install/install.hpp"
#include "domain/plugins/marketplace/marketplace.hpp"
#include "core/records/pretty_text.hpp"

namespace host::test {
namespace {

namespace install = plugins::install;
using nlohmann::json;

TEST(PluginRecords, SummaryLeavesOutWhatItDoesNotHoldAndNeverWritesDisplayTexts) {
  records::PluginSummary s;
  s.id = "a";
  s.name = "A";
  s.version = "1";
  s.source = "dev";
  s.status = "ready";
  s.i18n = records::DisplayTexts{{"en", {"Named", std::nullopt, std::nullopt}}};
  // The registry form is indented by two spaces and its members are not sorted. Optional members
  // without a value are absent rather than null, while false flags and empty lists are still
  // written.
  EXPECT_EQ(install::write_registry_text({s}),
            "[\n  {\n    \"id\": \"a\",\n    \"name\": \"A\",\n    \"version\": \"1\",\n    \"enabled\": false,\n"
            "    \"scope\": {\n      \"mode\": \"global\",\n      \"projects\": []\n    },\n    \"source\": \"dev\",\n"
            "    \"bundled\": false,\n    \"status\": \"ready\",\n    \"permissions\": [],\n    \"capabilities\": []\n  }\n]");
  EXPECT_EQ(install::write_registry_text({}), "[]");
  // The result form holds the same members, sorted by name.
  EXPECT_EQ(records::encode(s).dump(),
            R"({"bundled":false,"capabilities":[],"enabled":false,"id":"a","name":"A","permissions":[],)"
            R"("scope":{"mode":"global","projects":[]},"source":"dev","status":"ready","version":"1"})");
  auto back = install::read_registry_json(install::write_registry_text({s}));
  ASSERT_TRUE(back);
  EXPECT_FALSE((*back)[0].i18n);
}

TEST(PluginRecords, SettingDefinitionsFromAManifest) {
  // One of three settings survives. "n" is dropped because its title is an object and not a
  // string, "m" because it has no type. In "k" the scope becomes "plugin" whatever the manifest
  // says, the null default is kept, and the enum option without a value is dropped.
  auto defs = install::manifest_setting_definitions(json{
      {"settings", json::array({
                       {{"key", "k"}, {"title", "T"}, {"type", "string"}, {"default", nullptr}, {"scope", "global"},
                        {"enum", json::array({{{"label", "x"}}, {{"label", ""}, {"value", 0}}})}},
                       {{"key", "n"}, {"title", {{"en", "x"}}}, {"type", "string"}},
                       {{"key", "m"}, {"title", "M"}},
                   })}});
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(records::encode(defs[0]).dump(),
            R"({"default":null,"enum":[{"label":"","value":0}],"key":"k","scope":"plugin","title":"T","type":"string"})");
  EXPECT_TRUE(install::manifest_setting_definitions(json{{"settings", json::object()}}).empty());
  EXPECT_TRUE(install::manifest_setting_definitions(std::nullopt).empty());
}

TEST(PluginRecords, ManifestDecoding) {
  const std::string minimal = R"({"schemaVersion": 1, "id": "a", "name": "A", "version": "1", "main": "m.js"})";
  auto m = install::read_manifest_json(minimal + "\n ");
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->permissions.empty());
  EXPECT_FALSE(m->contributes);
  // 4294967296 is 2^32, one more than an unsigned 32-bit number holds. A bad value or type is
  // reported ahead of the absent id, and a repeated member is refused even when its first value
  // was null. A manifest may come as an array too, but four elements stop short of main.
  struct Case {
    std::string text;
    const char* starts;
  } cases[] = {
      {R"({"schemaVersion": 1, "ID": "a", "name": "A", "version": "1", "main": "m"})",
       "PLUGIN_INVALID: missing field `id`"},
      {R"({"schemaVersion": 1, "description": null, "description": "x"})", "PLUGIN_INVALID: duplicate field `description`"},
      {R"({"schemaVersion": 4294967296})", "PLUGIN_INVALID: invalid value"},
      {R"({"schemaVersion": "1"})", "PLUGIN_INVALID: invalid type"},
      {R"({"schemaVersion": 1, "permissions": null})", "PLUGIN_INVALID: invalid type"},
      {minimal + " {}", "PLUGIN_INVALID: trailing characters"},
      {R"([1, "a", "A", "1"])", "PLUGIN_INVALID: invalid length 4"},
  };
  for (const auto& c : cases) {
    auto out = install::read_manifest_json(c.text);
    ASSERT_FALSE(out) << c.text;
    EXPECT_TRUE(out.error().message.starts_with(c.starts)) << out.error().message;
    EXPECT_NE(out.error().message.find(" at line "), std::string::npos) << out.error().message;
  }
}

template <typename R>
std::string decode_error(const std::string& text) {
  // When the message has no position, find returns npos and substr keeps the whole text.
  auto out = records::decode_text<R>(text);
  return out ? std::string("ok") : out.error().substr(0, out.error().find(" at line"));
}

TEST(PluginRecords, ArrayFormsAndValueKinds) {
  // The reported length is the zero-based position of the first absent element that has no
  // default. Four values are given here, position 4 (scope) may be left out, and position 5
  // (source) may not, hence 5.
  EXPECT_EQ(decode_error<records::PluginSummary>(R"(["a", "A", "1", true])"),
            "invalid length 5, expected struct PluginSummary with 24 elements");
  EXPECT_EQ(decode_error<records::PluginSummary>(R"(["a","A","1",true,{"mode":"global"},"dev",false,"ready",null,[]])"),
            "invalid length 10, expected struct PluginSummary with 24 elements");
  EXPECT_EQ(decode_error<records::PluginSummary>(R"(["a","A","1",true,{"mode":"global"},"dev",false,"ready",null,[],null])"),
            "ok");
  EXPECT_EQ(decode_error<records::PluginSettingDefinition>(R"(["k", "T", "string"])"),
            "invalid length 3, expected struct PluginSettingDefinition with 8 elements");
  EXPECT_EQ(decode_error<records::PluginMarketplaceMeta>(R"(["official", null])"),
            "invalid length 2, expected struct PluginMarketplaceMeta with 5 elements");
  EXPECT_EQ(decode_error<records::MarketVersion>(R"(["1", "t", null, null, "", "", 0])"),
            "invalid length 7, expected struct MarketVersion with 15 elements");
  // Ten values fill positions 0 to 9. Positions 10 to 15 have defaults, so the error names 16.
  EXPECT_EQ(decode_error<records::MarketCatalogEntry>(R"(["a","b","c","d",null,[],false,null,null,null])"),
            "invalid length 16, expected struct MarketCatalogEntry with 17 elements");
  // A whole number written with a fraction is still a floating point value and does not fit an
  // integer member.
  EXPECT_EQ(decode_error<records::PluginUiMeta>(R"({"width": 420.0})"), "invalid type: floating point `420.0`, expected u32");
  EXPECT_EQ(decode_error<records::PluginUiMeta>(R"({"width": 4294967295, "icon": {}})"), "ok");
  EXPECT_EQ(decode_error<records::PluginUpdateInfo>(R"({"url": "u"})"), "missing field `version`");
  EXPECT_EQ(decode_error<records::MarketVersion>(R"({"version": "1", "publishedAt": "t", "permissions": [], "yanked": null})"),
            "invalid type: null, expected a boolean");
  // No member of the catalog file is required, so an empty object decodes.
  EXPECT_EQ(decode_error<records::MarketCatalogFile>("{}"), "ok");
}

TEST(PluginRecords, FallbackCatalogWritesEveryEntryMember) {
  auto catalog = plugins::marketplace::fallback_catalog("/d");
  const std::string text = plugins::marketplace::write_catalog_file_json(catalog);
  // Unlike the registry text, the catalog writes members without a value as null.
  EXPECT_NE(text.find("\"catalog_id\": null"), std::string::npos);
  EXPECT_NE(text.find("\"icon_url\": null"), std::string::npos);
  EXPECT_NE(text.find("\"i18n\": {}"), std::string::npos);
  // The third slash after "file:" is the one that begins the path "/d".
  EXPECT_NE(text.find("\"url\": \"file:///d/plugins/market/packages/demo.hello-0.2.0.kivplug\""), std::string::npos);
  auto back = records::decode_text<records::MarketCatalogFile>(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, catalog);
  // The same builder gives the same digests every time, matching the archives written later.
  EXPECT_EQ(plugins::marketplace::fallback_catalog("/d"), catalog);
  // The digest in the catalog must be that of the archive built for the same id and version;
  // otherwise installing the sample with that digest would end in a checksum mismatch.
  EXPECT_EQ(catalog.plugins[0].versions[0].shasum,
            install::sha256_hex(*plugins::marketplace::sample_package_archive("demo.hello", "0.2.0")));
  EXPECT_EQ(catalog.plugins[1].versions[0].permissions.size(), 9u);
  // Ids are matched with their case, and a version that has no sample gives no archive.
  EXPECT_FALSE(plugins::marketplace::sample_package_archive("Demo.Hello", "0.2.0"));
  EXPECT_FALSE(plugins::marketplace::sample_package_archive("demo.hello", "0.1.0"));
}

}  // namespace
}  // namespace host::test
