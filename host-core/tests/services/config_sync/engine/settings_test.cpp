// The stored settings: decoding, the written form, loading and saving, failure classes.
#include "fixture.hpp"

#include "stores/db/kv.hpp"
#include "core/records/json_reader.hpp"

namespace host::config_sync::engine::test {
namespace {

// A complete valid form on each call, which a test can then damage in one place.
json stored_form() { return serialize_stored_config(settings()); }

// Optional members are written as null and empty collections as empty, so the count stays at 35
// whatever is set. Adding a stored member changes the count here and in the decoding test.
TEST(StoredSettings, WrittenFormHoldsEveryMember) {
  json v = stored_form();
  EXPECT_EQ(v.size(), 35u);
  for (auto name : {"lastRunAt", "lastError", "nextRetryAt", "localChangeSeenAt"}) EXPECT_TRUE(v[name].is_null()) << name;
  EXPECT_EQ(v["projectMappings"], json::object());
  EXPECT_EQ(v["recoveryPoints"], json::array());
  EXPECT_EQ(v["retryCount"], 0);
  EXPECT_EQ(v["mode"], "sync");
  EXPECT_EQ(v["pathStyle"], true);
  auto back = parse_stored_config(v);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, settings());
}

TEST(StoredSettings, DecodingRules) {
  // Leaves out members that have defaults and uses the other accepted forms. Reading must cope
  // with all of this, and writing must bring it back to the one full form.
  json minimal = stored_form();
  for (auto name : {"retryCount", "projectMappings", "projectGroupMappings", "dismissed", "resolvedConflicts",
                    "pluginIntents", "recoveryPoints", "lastRunAt"})
    minimal.erase(name);
  minimal["extra"] = {1, 2};
  // A variant may be given as an object with its name as the only key and null as the value, which
  // reads the same as "backup".
  minimal["mode"] = {{"backup", nullptr}};
  // The header and the key derivation record nested in it may both be arrays in member order.
  minimal["vaultHeader"] = json::array({"yorl-work-config-vault", 2, "vault-1", "AES-256-GCM",
                                        json::array({"argon2id", 65536, 3, 1, "c2FsdA=="}), "n", "k"});
  auto read = parse_stored_config(minimal);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->mode, records::SyncMode::backup);
  EXPECT_EQ(read->vaultHeader, settings().vaultHeader);
  EXPECT_FALSE(read->lastRunAt);
  json again = serialize_stored_config(*read);
  // Unknown members are not kept across a read and a write.
  EXPECT_FALSE(again.contains("extra"));
  EXPECT_TRUE(again["vaultHeader"].is_object());
  EXPECT_EQ(again.size(), 35u);

  // Changes a fresh copy, so that no row sees the damage done by another.
  auto with = [](auto change) {
    json v = stored_form();
    change(v);
    return v;
  };
  // Null is refused even where the member could be left out, as with projectMappings and
  // retryCount. Numbers must be whole and not negative, so 1.0 is no version, and variant names
  // are matched by case. When prefix and stateId are both missing, the error names stateId.
  struct Case {
    json value;
    std::string needle;
  } cases[] = {
      {json::array(), "struct StoredConfig"},
      {with([](json& v) { v["categories"] = nullptr; }), "map"},
      {with([](json& v) { v["projectMappings"] = nullptr; }), "map"},
      {with([](json& v) { v["retryCount"] = nullptr; }), "u32"},
      {with([](json& v) { v["vaultHeader"] = nullptr; }), "VaultHeader"},
      {with([](json& v) { v["version"] = 1.0; }), "u32"},
      {with([](json& v) { v["version"] = -1; }), "u32"},
      {with([](json& v) { v["mode"] = "Sync"; }), "unknown variant"},
      {with([](json& v) { v["categories"]["mcp"] = "yes"; }), "boolean"},
      {with([](json& v) { v["recoveryPoints"] = {1}; }), "string"},
      {with([](json& v) { v.erase("prefix"); }), "missing field `prefix`"},
      {with([](json& v) { v.erase("prefix"); v.erase("stateId"); }), "missing field `stateId`"},
      {with([](json& v) { v.erase("vaultHeader"); }), "missing field `vaultHeader`"},
  };
  for (const auto& c : cases) {
    auto out = parse_stored_config(c.value);
    ASSERT_FALSE(out) << c.needle;
    EXPECT_NE(out.error().find(c.needle), std::string::npos) << out.error();
  }
}

// A quote inside the key has to be escaped, and an absent session token is written as null rather
// than omitted.
TEST(StoredSettings, Credentials) {
  std::string text;
  serialize_connection_credentials({"s\"k", std::nullopt}, text);
  EXPECT_EQ(text, R"({"secretAccessKey":"s\"k","sessionToken":null})");
  text.clear();
  serialize_connection_credentials({"sk", "tok"}, text);
  EXPECT_EQ(text, R"({"secretAccessKey":"sk","sessionToken":"tok"})");
}

TEST_F(HostStateTest, LoadAndSave) {
  // Nothing stored is a success without a value, while asking for the vault id in that state is an
  // error.
  EXPECT_FALSE(*load_stored_config(*host));
  EXPECT_EQ(stored_vault_id(*host).error().message, "CONFIG_SYNC_LOCKED: sync is not configured");
  auto s = settings();
  // Only the known category with the exact name comes back; "Memory" differs by case and "themes"
  // is not in the accepted set.
  s.categories = {{"memory", true}, {"Memory", true}, {"themes", true}};
  ASSERT_TRUE(save_stored_config(*host, s));
  auto loaded = load_stored_config(*host);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->categories, (std::map<std::string, bool>{{"memory", true}}));
  EXPECT_EQ(*stored_vault_id(*host), "vault-1");

  // Writes the value straight into the store to get past save_stored_config. Version and format
  // must match exactly, so even a trailing space is refused.
  for (auto [member, value] : {std::pair<const char*, json>{"version", 2}, {"format", "yorl-work-config-sync-s3 "},
                               {"format", "yorl-work-config-vault"}}) {
    json v = serialize_stored_config(s);
    v[member] = value;
    ASSERT_TRUE(db::repositories::kv_put(host->db, "configSyncS3", "config", v));
    auto refused = load_stored_config(*host);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "CONFIG_SYNC_UNSUPPORTED: unsupported local sync settings");
  }
  // A value of the wrong type fails while decoding and gets a different message from an
  // unsupported version.
  ASSERT_TRUE(db::repositories::kv_put(host->db, "configSyncS3", "config", json{{"format", 1}}));
  EXPECT_EQ(load_stored_config(*host).error().message, "decode config sync settings");
}

// The order of the checks matters: a network error that mentions authentication is AUTH_REQUIRED,
// not OFFLINE. The prefix counts only with its colon, so "CONFIG_SYNC_NETWORK down" falls through
// to ERROR. The message itself is stored unchanged.
TEST(StoredSettings, FailureClasses) {
  struct Case {
    std::string message, code;
  } cases[] = {
      {"CONFIG_SYNC_UNSUPPORTED: x", "UNSUPPORTED_SERVER"},
      {"CONFIG_SYNC_REDIRECT: x", "UNSUPPORTED_SERVER"},
      {"CONFIG_SYNC_CONFLICT: x", "CONFLICT"},
      {"CONFIG_SYNC_CRYPTO: authentication failed", "AUTH_REQUIRED"},
      {"CONFIG_SYNC_NETWORK: bad authentication", "AUTH_REQUIRED"},
      {"upstream said 403 Forbidden", "AUTH_REQUIRED"},
      {"CONFIG_SYNC_NETWORK: down", "OFFLINE"},
      {"CONFIG_SYNC_RATE_LIMIT: slow", "OFFLINE"},
      {"CONFIG_SYNC_NETWORK down", "ERROR"},
      {"CONFIG_SYNC_LOCKED: locked", "LOCKED"},
      {"read /x", "ERROR"},
  };
  for (const auto& c : cases) {
    auto s = settings();
    record_sync_error(s, Error(c.message));
    EXPECT_EQ(s.lastErrorCode, c.code) << c.message;
    EXPECT_EQ(s.lastError, c.message);
  }
  auto s = settings();
  std::string long_text;
  // Each character takes two bytes in UTF-8, so a cut by bytes could split one and would give
  // another length.
  for (int i = 0; i < 600; ++i) long_text += "\xc3\xa9";
  record_sync_error(s, Error(long_text).context("CONFIG_SYNC_NETWORK: " + long_text));
  EXPECT_EQ(s.lastErrorCode, "OFFLINE");
  // The prefix is 21 one-byte characters, which leaves 479 two-byte ones: 21 + 958 = 979 bytes.
  EXPECT_EQ(s.lastError->size(), 21u + (500u - 21u) * 2u);  // 500 characters, none cut in two
  s.retryCount = 3;
  s.nextRetryAt = "later";
  // A success clears the retry time and the retry count too, not just the error.
  clear_sync_error(s);
  EXPECT_FALSE(s.lastError || s.lastErrorCode || s.nextRetryAt);
  EXPECT_EQ(s.retryCount, 0u);
}

// The stored maps go from id to path and the result from path to id. Where two ids claim one path,
// the later id in key order wins: "project:b" takes "/A", and "g2" takes "/B" from "g1".
TEST(StoredSettings, PathMappings) {
  auto s = settings();
  s.projectMappings = {{"project:a", "/A"}, {"project:b", "/A"}};
  s.projectGroupMappings = {{"g1", {"/A", "/B"}}, {"g2", {"/B"}}};
  auto m = collect_path_mappings(s);
  EXPECT_EQ(m.projects, (std::map<std::string, std::string>{{"/A", "project:b"}}));
  EXPECT_EQ(m.groups, (std::map<std::string, std::string>{{"/A", "g1"}, {"/B", "g2"}}));
}

}  // namespace
}  // namespace host::config_sync::engine::test
