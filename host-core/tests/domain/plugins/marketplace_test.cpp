/*
 * Tests how the marketplace catalog is found, fetched, cached and read, and how updates and trust
 * are derived from it. Each test chooses its source through one environment variable, which
 * source() sets and TearDown() clears, and keeps its cache in its own temporary data folder. Local
 * servers hand out the catalog text below, so fetches run over real HTTP while the cached files
 * can be compared byte for byte. The order of fetches matters within a test, since unforced calls
 * may answer from the cache an earlier one filled.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "domain/plugins/marketplace/marketplace.hpp"
#include "support/market_site.hpp"

namespace host::test {
namespace {

namespace market = plugins::marketplace;

constexpr const char* kCatalog = R"({"provider_id":"acme","name":"Acme","plugins":[{"id":"t.two","name":"Two",
  "description":"second","author":"a","categories":["Tools"],"versions":[
  {"version":"1.0.0","publishedAt":"2026-01-01T00:00:00Z","shasum":"ab","url":"pkgs/t.two-1.0.0.kivplug","permissions":[]},
  {"version":"1.1.0","publishedAt":"2026-02-01T00:00:00Z","shasum":"cd","url":"/pkgs/t.two-1.1.0.kivplug","permissions":["net.fetch"]},
  {"version":"2.0.0","publishedAt":"2026-03-01T00:00:00Z","url":"https://cdn.example/x","permissions":[],"yanked":true}]}]})";

class Marketplace : public ::testing::Test {
 protected:
  void SetUp() override { state_.data_dir = tmp_ / "data"; }
  void TearDown() override { ::unsetenv("YORL_VODE_PLUGIN_MARKET_URL"); }
  void source(const std::string& url) { ::setenv("YORL_VODE_PLUGIN_MARKET_URL", url.c_str(), 1); }
  std::string cached(const std::string& name) { return read_all(state_.data_dir + "/plugins/market/" + name); }

  TempDir tmp_;
  market::PluginRegistryState state_;
};

TEST_F(Marketplace, AMissingFileSourceFallsBackToTheSamples) {
  // The blanks around the address must be trimmed for it to be read as a file source at all.
  source("  file://" + (tmp_ / "none/catalog.json") + " ");
  auto items = market::search_catalog(state_, std::nullopt, std::nullopt);
  ASSERT_TRUE(items) << items.error().message;
  ASSERT_EQ(items->size(), 2u);
  const auto& hello = (*items)[0];
  EXPECT_EQ(hello.id, "demo.hello");
  EXPECT_EQ(hello.latestVersion, "0.2.0");
  EXPECT_TRUE(hello.installable);
  EXPECT_EQ(hello.trust, "community");
  EXPECT_FALSE(hello.installed);
  // The samples are more than list entries: searching also puts their package files into the data
  // folder.
  EXPECT_TRUE(std::filesystem::exists(state_.data_dir + "/plugins/market/packages/demo.hello-0.2.0.kivplug"));

  // A forced refresh does not fall back to the samples but reports the failed source, so a caller
  // can tell that nothing was fetched.
  auto refreshed = market::refresh_catalog(state_.data_dir, true);
  ASSERT_FALSE(refreshed);
  EXPECT_TRUE(refreshed.error().message.starts_with("PLUGIN_NETWORK: failed to fetch marketplace catalog: "));

  // The query is trimmed and its case ignored: "  WORKSPACE " finds demo.workspace-notes.
  auto notes = market::search_catalog(state_, std::string("  WORKSPACE "), std::string("PRODUCTIVITY"));
  ASSERT_TRUE(notes);
  ASSERT_EQ(notes->size(), 1u);
  EXPECT_EQ((*notes)[0].id, "demo.workspace-notes");
}

TEST_F(Marketplace, AFetchedCatalogIsResolvedCachedAndKeptWhenTheSourceFails) {
  const std::string root = tmp_ / "site";
  std::filesystem::create_directories(root + "/m");
  write_all(root + "/m/catalog.json", kCatalog);
  // Valid JSON without a single plug-in, used below to show that an empty catalog is refused like
  // a failed fetch.
  write_all(root + "/m/empty.json", R"({"plugins":[]})");
  FolderServer server(root);
  source(server.url("/m/catalog.json"));

  auto refreshed = market::refresh_catalog(state_.data_dir, true);
  ASSERT_TRUE(refreshed) << refreshed.error().message;
  EXPECT_EQ(*refreshed, market::Json::parse(R"({"homepage":null,"name":"Acme","pluginCount":1,"provider":"acme",
      "sourceUrl":")" + server.url("/m/catalog.json") + R"(","updatedAt":null})"));
  auto catalog = market::load_catalog(state_.data_dir);
  ASSERT_TRUE(catalog);
  // Relative addresses are joined to the catalog's folder. The one with a leading slash is too:
  // /pkgs/... becomes /m/pkgs/... and not a path at the server's root. A full address stays as it
  // is.
  EXPECT_EQ(catalog->plugins[0].versions[0].url, server.url("/m/pkgs/t.two-1.0.0.kivplug"));
  EXPECT_EQ(catalog->plugins[0].versions[1].url, server.url("/m/pkgs/t.two-1.1.0.kivplug"));
  EXPECT_EQ(catalog->plugins[0].versions[2].url, "https://cdn.example/x");
  auto meta = market::Json::parse(cached("cache-meta.json"));
  EXPECT_EQ(meta["pluginCount"], 1);
  EXPECT_EQ(meta["sourceUrl"], server.url("/m/catalog.json"));
  // The file keeps its members in their order, two blanks a level, no final line break.
  const std::string meta_text = cached("cache-meta.json");
  EXPECT_TRUE(meta_text.starts_with("{\n  \"fetchedAt\": \"")) << meta_text;
  // The fetch time differs from run to run, so only its start is compared above and the text is
  // checked exactly from pluginCount on.
  EXPECT_EQ(meta_text.substr(meta_text.find("\n  \"pluginCount\"")),
            "\n  \"pluginCount\": 1,\n  \"provider\": \"acme\",\n  \"sourceUrl\": \"" + server.url("/m/catalog.json") + "\"\n}");

  // The detail lists every version newest first; the newest usable one is 1.1.0.
  auto detail = market::get_plugin_detail(state_, "t.two");
  ASSERT_TRUE(detail);
  EXPECT_EQ(detail->latestVersion, "1.1.0");
  // A withdrawn version still appears in the list, though it cannot become latestVersion.
  EXPECT_EQ(detail->versions[0].version, "2.0.0");
  // Absent links are left out of the detail, not written as null.
  EXPECT_FALSE(records::encode(*detail).contains("homepage"));
  EXPECT_EQ(market::get_plugin_detail(state_, "t.none").error().message, "PLUGIN_NOT_FOUND: t.none");

  // The raw text is kept for comparison because a failed fetch must leave the last good catalog
  // untouched, whether the server has no such file or sends an empty catalog.
  const std::string before = cached("catalog.json");
  for (const char* bad : {"/m/missing.json", "/m/empty.json"}) {
    source(server.url(bad));
    auto failed = market::fetch_catalog(state_.data_dir, true);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with(std::string(bad) == "/m/missing.json"
                                                       ? "PLUGIN_NETWORK: failed to fetch marketplace catalog: "
                                                       : "PLUGIN_MARKET_INVALID: remote catalog has no plugins"))
        << failed.error().message;
    EXPECT_EQ(cached("catalog.json"), before);
  }

  // A fresh cache of the same source serves a fetch without force.
  source(server.url("/m/catalog.json"));
  // With the file gone from the server, the unforced fetch can only succeed from the cache, while
  // the forced one has to ask the server and fails.
  std::filesystem::remove(root + "/m/catalog.json");
  EXPECT_TRUE(market::fetch_catalog(state_.data_dir, false));
  EXPECT_FALSE(market::fetch_catalog(state_.data_dir, true));
}

TEST_F(Marketplace, CheckUpdatesRecordsTheNewestVersionAndItsNewPermissions) {
  const std::string root = tmp_ / "site";
  std::filesystem::create_directories(root);
  write_all(root + "/catalog.json", kCatalog);
  FolderServer server(root);
  source(server.url("/catalog.json"));
  records::PluginSummary installed;
  installed.id = "t.two";
  installed.version = "1.0.0";
  records::PluginSummary other;
  other.id = "t.other";
  other.version = "1.0.0";
  // A leftover notice for a plug-in the catalog does not list; the check has to clear it.
  other.updateAvailable = records::PluginUpdateInfo{"9.0.0", std::nullopt, "x", "y", {}};
  state_.registry = {installed, other};

  auto updates = market::check_updates(state_, true);
  ASSERT_TRUE(updates) << updates.error().message;
  ASSERT_EQ(updates->size(), 1u);
  EXPECT_EQ((*updates)[0].version, "1.1.0");
  // The installed record has no permissions, so the whole list of 1.1.0 counts as new.
  EXPECT_EQ((*updates)[0].permissionDiff, std::vector<std::string>{"net.fetch"});
  EXPECT_EQ(state_.registry[0].updateAvailable, (*updates)[0]);
  EXPECT_FALSE(state_.registry[1].updateAvailable);
  // The notices are also written to registry.json, not just kept in memory.
  EXPECT_NE(read_all(state_.data_dir + "/plugins/registry.json").find("net.fetch"), std::string::npos);

  // The installed version withdrawn: a yank notice, and no update to an older version.
  state_.registry[0].version = "2.0.0";
  // Without force the catalog fetched above can be reused. 1.1.0 is lower than the installed
  // 2.0.0, so it is not offered even though 2.0.0 was withdrawn.
  updates = market::check_updates(state_, false);
  ASSERT_TRUE(updates);
  EXPECT_TRUE(updates->empty());
  ASSERT_TRUE(state_.registry[0].yanked);
  EXPECT_EQ(state_.registry[0].yanked->version, "2.0.0");
}

TEST_F(Marketplace, TrustDependsOnTheSource) {
  // A trust text is trimmed and lower-cased, and the verified flag decides only where the text is
  // absent. The value "official" is not accepted from an entry and gives "unknown" even with the
  // flag set. From an overridden source " Verified " drops to "community".
  struct Case {
    std::optional<std::string> trust;
    bool verified;
    bool override_source;
    std::string expected;
  } cases[] = {
      {" Verified ", false, false, "verified"}, {" Verified ", false, true, "community"},
      {std::nullopt, true, false, "verified"},  {std::nullopt, false, false, "community"},
      {"official", true, false, "unknown"},     {"community", true, true, "community"},
  };
  for (const auto& c : cases) {
    // A variable holding only blanks counts as no override. Each case sets it again, so no case
    // inherits the source of the one before.
    if (c.override_source) source("https://elsewhere.example/plugins/catalog.json");
    else ::setenv("YORL_VODE_PLUGIN_MARKET_URL", "   ", 1);
    records::MarketCatalogEntry entry;
    entry.trust = c.trust;
    entry.verified = c.verified;
    EXPECT_EQ(market::effective_trust(entry), c.expected) << c.trust.value_or("-") << c.override_source;
  }
}

}  // namespace
}  // namespace host::test
