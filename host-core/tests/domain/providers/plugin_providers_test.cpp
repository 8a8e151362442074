/*
 * Checks how providers declared in a plug-in manifest become database rows, and how those rows,
 * their cached models and their secrets follow the plug-in through refreshes, disabling and
 * removal. An in-memory registry stands in for the real one: a test plants a manifest with
 * declare(), runs sync(), and reads the outcome back with plain SQL. Later steps in a test build
 * on rows left by earlier ones, so their order matters.
 */
#include <gtest/gtest.h>

#include <map>

#include "stores/db/database.hpp"
#include "domain/providers/catalog.hpp"
#include "domain/providers/plugin_providers.hpp"
#include "domain/providers/repository.hpp"
#include "services/startup_services/startup_services.hpp"
#include "support/temp_dir.hpp"
#include "stores/db/steps.hpp"

namespace host::plugins::providers {
namespace {

using nlohmann::json;

// The registry as the sync sees it, held in memory.
class MemoryRegistry : public PluginRegistryView {
 public:
  std::vector<RegisteredPlugin> list;
  // Holding a Result lets a test plant a manifest that fails to read, which differs from an id
  // with no manifest at all.
  std::map<std::string, Result<std::optional<json>>> manifests;
  // When false, an empty list means "unknown" and not "no plug-ins".
  bool read = true;

  std::vector<RegisteredPlugin> plugins() const override { return list; }
  bool was_read() const override { return read; }
  Result<std::optional<json>> find_plugin_manifest(std::string_view id) const override {
    auto it = manifests.find(std::string(id));
    if (it == manifests.end()) return std::optional<json>();
    return it->second;
  }
};

// Wraps the array in the smallest manifest the sync needs; the id matches the one plug-in the
// fixture registers.
json manifest(json providers) { return {{"id", "acme"}, {"contributes", {{"providers", std::move(providers)}}}}; }

class PluginProviders : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::move(*db::repositories::open_database(dir.path() + "/kiv.sqlite", startup_services::owner_open_options()));
    store = *secrets::load_or_create_machine_key(dir.path());
    registry.list = {{"acme", true}};
  }
  // Gives the first column of the first row as text. NULL is spelled out so that it can be told
  // from an empty string, and value() throws if the query fails.
  std::string column(const std::string& sql) {
    return db.query_row(host::db::migrations::StepSql::of(sql), [](const db::Row& r) { return r.is_null(0) ? std::string("NULL") : r.text(0); }).value();
  }
  // The final true asks for the rows to be enabled, which the disable test relies on.
  Result<std::int64_t> sync() { return sync_plugin_providers(db, store, registry, "acme", true); }
  // Replaces the whole manifest, so a provider or model left out here counts as no longer
  // declared.
  void declare(json providers) { registry.manifests.insert_or_assign("acme", std::optional<json>(manifest(providers))); }

  test::TempDir dir;
  db::DbConnection db;
  secrets::SecretStore store;
  MemoryRegistry registry;
};

TEST(PluginDeclarations, LenientDefaultsAndSkippedEntries) {
  auto p = parse_declared_provider(json::parse(R"({
    "id": " x ", "name": " ", "vendorKey": "", "apiStyle": " responses ", "authKind": "OAUTH", "baseUrl": "  ",
    "models": [
      {"id": " m ", "name": " M ", "contextWindow": 128000.5, "maxTokens": 9, "thinkingLevels": ["high", 3, "low"],
       "defaultThinkingLevel": "max", "thinkingProtocol": "", "supportsImages": false},
      {"id": " "},
      7]})"));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->id, "x");
  // The blank name falls back to the id as written, blanks included, although the id itself is
  // trimmed.
  EXPECT_EQ(p->name, " x ");
  EXPECT_EQ(p->vendorKey, "custom");
  EXPECT_EQ(p->apiStyle, "responses");
  EXPECT_EQ(protocol_of(p->apiStyle), "openai");
  // "OAUTH" is not taken as an auth kind and gives the default.
  EXPECT_EQ(p->authKind, "api_key");
  EXPECT_EQ(p->baseUrl, std::nullopt);
  // The entry with a blank id and the bare 7 are skipped without failing the provider.
  ASSERT_EQ(p->models.size(), 1u);
  const auto& m = p->models[0];
  EXPECT_EQ(m.id, "m");
  EXPECT_EQ(m.alias, "M");
  // A fractional limit is not rounded: 128000.5 reads as 0, while the whole 9 is kept.
  EXPECT_EQ(m.contextWindow, 0u);
  EXPECT_EQ(m.maxTokens, 9u);
  EXPECT_EQ(m.thinkingLevels, (std::vector<std::string>{"high", "low"}));
  // "max" is not among the levels kept, high and low, so it cannot be the default.
  EXPECT_EQ(m.defaultThinkingLevel, std::nullopt);
  // An empty protocol stays an empty string and does not become nullopt.
  EXPECT_EQ(m.thinkingProtocol, "");
  EXPECT_EQ(m.supportsImages, false);
  // The id is the one member here whose wrong type refuses the whole declaration.
  EXPECT_FALSE(parse_declared_provider(json{{"id", 5}}));
  EXPECT_TRUE(parse_api_style("kiv_messages"));
  EXPECT_FALSE(parse_api_style("Responses"));
  EXPECT_TRUE(is_valid_auth_kind("none"));
  EXPECT_FALSE(is_valid_auth_kind("api-key"));
}

TEST_F(PluginProviders, ARefreshKeepsKeysAndUserMembersAndPrunesWhenTheEndpointMoves) {
  // The brace depth matters: a list of string-keyed pairs becomes a JSON object, and one more pair
  // of braces makes it an array.
  declare({{{"id", "x"}, {"name", "X"}, {"baseUrl", "https://a"}, {"models", {{{"id", "m1"}}, {{"id", "m2"}}}}}});
  ASSERT_EQ(sync().value(), 1);
  // With no apiStyle declared the row gets chat_completions, and the first model becomes the
  // default.
  EXPECT_EQ(column("SELECT protocol || ' ' || api_style || ' ' || default_model_id || ' ' || owner_plugin_id "
                   "FROM providers"),
            "openai_compatible chat_completions m1 acme");
  const std::string id = "plugin:acme:x";
  ASSERT_TRUE(host::providers::repository::set_provider_secret(db, store, id, std::string("key")).value());
  // Adds a member the manifest knows nothing of, to see that a refresh merges into config_json and
  // does not rewrite it.
  ASSERT_TRUE(db.execute("UPDATE providers SET config_json = json_set(config_json, '$.limits', json('{\"temperature\":1}'))"));
  // "M2" differs from the declared m2 only in case, so it must go when m2 is no longer declared.
  ASSERT_TRUE(host::providers::catalog::cache_discovered_models(
      db, id, {{"d1", "D1", {}, std::nullopt}, {"M2", "m2", {}, std::nullopt}}));

  // Same endpoint, m2 no longer declared: its catalogue row goes, the discovered d1 stays.
  declare({{{"id", "x"}, {"name", "X2"}, {"baseUrl", " https://a "}, {"models", {{{"id", "m1"}}}}}});
  ASSERT_EQ(sync().value(), 1);
  // The blanks round the URL are trimmed before comparing; otherwise this would count as a move
  // and d1 would be lost too.
  EXPECT_EQ(column("SELECT group_concat(model_id) FROM models"), "d1");
  EXPECT_EQ(column("SELECT name || ' ' || secret_ref FROM providers"), "X2 secret:provider:plugin:acme:x:api_key");
  EXPECT_EQ(column("SELECT json_extract(config_json, '$.limits.temperature') FROM providers"), "1");

  // A new base URL prunes discovered rows no binding names; the key survives.
  declare({{{"id", "x"}, {"name", "X"}, {"baseUrl", "https://b"}, {"models", {{{"id", "m1"}}}}}});
  ASSERT_EQ(sync().value(), 1);
  EXPECT_EQ(column("SELECT count(*) FROM models"), "0");
  EXPECT_TRUE(secrets::has_secret(store, host::providers::repository::api_key_ref(id)));

  // "none" drops both secrets; switching back brings no key.
  ASSERT_TRUE(secrets::write_secret(store, host::providers::repository::oauth_ref(id), "t"));
  declare({{{"id", "x"}, {"name", "X"}, {"authKind", "none"}, {"baseUrl", "https://b"}, {"models", {{{"id", "m1"}}}}}});
  ASSERT_EQ(sync().value(), 1);
  EXPECT_EQ(column("SELECT secret_ref FROM providers"), "NULL");
  EXPECT_FALSE(secrets::has_secret(store, host::providers::repository::api_key_ref(id)));
  EXPECT_FALSE(secrets::has_secret(store, host::providers::repository::oauth_ref(id)));
}

TEST_F(PluginProviders, OwnershipClashesStopTheSyncAndDisableAndRemoveFollowThePlugin) {
  // This row has an id of the plug-in's form but no owner, as a user's own provider would.
  ASSERT_TRUE(db.execute("INSERT INTO providers (id, name, created_at, updated_at) VALUES ('plugin:acme:mine', 'U', 1, 1)"));
  // x comes before the clashing entry, so it is written before the sync stops.
  declare({{{"id", "x"}, {"name", "X"}, {"models", {{{"id", "m"}}}}}, {{"id", "mine"}, {"name", "M"}, {"models", {{{"id", "m"}}}}}});
  auto clash = sync();
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message, "PLUGIN_INVALID: provider plugin:acme:mine already exists and is not owned by acme");
  EXPECT_EQ(column("SELECT name FROM providers WHERE id = 'plugin:acme:mine'"), "U");
  // The failure does not undo x, which was already stored.
  EXPECT_EQ(column("SELECT count(*) FROM providers WHERE owner_plugin_id = 'acme'"), "1");

  declare({{{"id", "x"}, {"name", "X"}, {"models", {{{"id", "m"}}}}}});
  ASSERT_TRUE(sync());
  EXPECT_EQ(set_plugin_providers_enabled(db, "acme", false).value(), 1);
  EXPECT_EQ(column("SELECT enabled FROM providers WHERE id = 'plugin:acme:x'"), "0");
  // A plug-in that owns no rows is no error; the count is simply 0.
  EXPECT_EQ(set_plugin_providers_enabled(db, "nobody", false).value(), 0);
  // A sync of an enabled plug-in turns its rows on again.
  ASSERT_TRUE(sync());
  EXPECT_EQ(column("SELECT enabled FROM providers WHERE id = 'plugin:acme:x'"), "1");

  // A manifest without providers removes every row the plug-in owned.
  registry.manifests.insert_or_assign("acme", std::optional<json>(json{{"id", "acme"}}));
  // The result counts providers synced, not rows removed, so it is 0 although x goes.
  EXPECT_EQ(sync().value(), 0);
  EXPECT_EQ(column("SELECT count(*) FROM providers WHERE owner_plugin_id IS NOT NULL"), "0");
}

TEST_F(PluginProviders, StartUpRemovesRowsOfUnregisteredPluginsOnlyWhenTheRegistryWasRead) {
  declare({{{"id", "x"}, {"name", "X"}, {"models", {{{"id", "m"}}}}}});
  ASSERT_TRUE(sync());
  ASSERT_TRUE(host::providers::repository::set_provider_secret(db, store, "plugin:acme:x", std::string("k")).value());
  // An unreadable manifest leaves the rows; so does a registry that could not be read.
  registry.manifests.insert_or_assign("acme", Result<std::optional<json>>(std::unexpected(Error("bad manifest"))));
  // The plug-in is still registered, so a manifest that cannot be read must not be taken for one
  // without providers.
  EXPECT_EQ(sync_all_plugin_providers(db, store, registry).value(), 0);
  registry.list.clear();
  registry.read = false;
  // An empty list that was never read proves nothing; deleting on it would lose the user's keys.
  EXPECT_EQ(sync_all_plugin_providers(db, store, registry).value(), 0);
  EXPECT_EQ(column("SELECT count(*) FROM providers"), "1");
  EXPECT_TRUE(secrets::has_secret(store, "secret:provider:plugin:acme:x:api_key"));

  registry.read = true;
  // The same empty list now counts as fact. Here the result is the number of rows removed.
  EXPECT_EQ(sync_all_plugin_providers(db, store, registry).value(), 1);
  EXPECT_EQ(column("SELECT count(*) FROM providers"), "0");
  // The key's metadata and file go along with the row.
  EXPECT_EQ(column("SELECT count(*) FROM secrets_meta"), "0");
  EXPECT_FALSE(secrets::has_secret(store, "secret:provider:plugin:acme:x:api_key"));
}

}  // namespace
}  // namespace host::plugins::providers
