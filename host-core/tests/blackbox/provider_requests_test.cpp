/*
 * Checks the provider requests of a host process from two sides: the JSON-RPC answers, and the
 * rows and key files left in its data directory. start() launches the process and passes the
 * handshake, so it comes before the first call; after stop() a second start() works on the same
 * directory. Refusals are read from the raw answer of call(), while result() demands success.
 * sql() goes straight to the database through the sqlite3 program, both to verify what was stored
 * and to plant states such as a damaged configuration or a plugin's row.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "blackbox/host_process.hpp"

namespace host::test {
namespace {

using nlohmann::json;

class ProviderRequests : public ::testing::Test {
 protected:
  std::string data() const { return tmp_ / "data"; }
  // ASSERT_TRUE needs a function that returns void, and on failure it leaves only this helper.
  // Calling start() again replaces host_, which destroys the earlier process object.
  void start() {
    host_ = std::make_unique<HostProcess>(HostOptions{{{"YORL_VODE_DATA_DIR", data()}}, {}, {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  }
  // Closing the input is the signal to end. Waiting for exit code 0 makes sure the process is gone
  // before a test writes to its database or starts the next one.
  void stop() {
    host_->close_stdin();
    ASSERT_EQ(host_->wait(), 0);
  }
  // Each request gets a new id, and the answer is asked for by that same id. Without an answer the
  // result is an empty object, so a later contains() is false instead of throwing.
  json call(const std::string& method, const json& params = json::object()) {
    host_->send_json({{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}});
    return host_->read_answer(id_).value_or(json::object());
  }
  // A refusal is recorded as a non-fatal failure that prints the whole answer, and the test goes
  // on with an empty object.
  json result(const std::string& method, const json& params = json::object()) {
    json answer = call(method, params);
    EXPECT_TRUE(answer.contains("result")) << method << " " << answer.dump();
    return answer.value("result", json::object());
  }
  // Returns the id of the new provider. If the answer holds no id, the conversion from null to a
  // string throws and ends the test.
  std::string create(const std::string& name, json extra = json::object()) {
    extra["name"] = name;
    return result("providers.create", extra)["provider"]["id"];
  }
  // One statement through the sqlite3 program, its output as text.
  std::string sql(const std::string& statement) {
    // The statement reaches the shell inside single quotes, where a quote cannot be escaped. Each
    // one therefore becomes '\'' , which closes the string, adds a literal quote and opens the
    // string again: 'user' in the SQL is passed as '\''user'\''.
    std::string quoted;
    for (char c : statement) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    const std::string cmd = "sqlite3 '" + data() + "/kiv.sqlite' '" + quoted + "'";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    // With the final newlines cut, a one-row answer equals its bare text. Columns stay separated
    // by |, the default of sqlite3, which is why the expected strings below contain it.
    return out;
  }
  // directory_iterator throws if the folder does not exist, so this is for tests that have already
  // stored a key.
  std::size_t secret_files() const {
    std::size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(data() + "/secrets"))
      if (e.path().extension() == ".bin") ++n;
    return n;
  }
  // The order of the list is kept, so comparing the outcome checks the sequence as well as the
  // members.
  json ids(const json& list) {
    json out = json::array();
    for (const auto& p : list) out.push_back(p["id"]);
    return out;
  }

  // Members are destroyed in reverse order, so the process object goes before the folder it works
  // in.
  TempDir tmp_;
  std::unique_ptr<HostProcess> host_;
  int id_ = 0;
};

TEST_F(ProviderRequests, CreateFillsDefaultsKeepsTheKeyApartAndRefusesReservedHeadersWithoutTrace) {
  start();
  // The escaped bytes are the full-width letter A (U+FF21) in UTF-8.
  json p = result("providers.create", {{"name", "Acme"}, {"secretValue", "sk-\xef\xbc\xa1 1"}})["provider"];
  EXPECT_EQ(p["vendorKey"], "custom");
  EXPECT_EQ(p["type"], "openai_compatible");
  EXPECT_EQ(p["protocol"], "openai_compatible");
  EXPECT_EQ(p["authKind"], "api_key_and_base_url");
  EXPECT_EQ(p["hasSecret"], true);
  EXPECT_EQ(p["hasOauth"], false);
  EXPECT_EQ(p["enabled"], true);
  // Some unset members are sent as null and others are left out altogether. A client can tell
  // these apart, so both forms are pinned.
  for (const char* null_member : {"baseUrl", "defaultModelId", "apiStyle"}) EXPECT_TRUE(p[null_member].is_null());
  for (const char* left_out : {"headers", "oauthAccountLabel", "contextWindow", "temperature", "ownerPluginId"})
    EXPECT_FALSE(p.contains(left_out)) << left_out;
  EXPECT_EQ(p["models"], json::array());
  EXPECT_FALSE(p.contains("secretValue"));
  const std::string id = p["id"];
  EXPECT_EQ(id.size(), 36u);
  // The key comes back with full-width forms folded.
  EXPECT_EQ(result("providers.getSecret", {{"id", id}})["value"], "sk-A 1");
  // The provider row holds only a reference to the key, built from the provider id. Values that
  // are mere defaults are not written, so the configuration is an empty object.
  EXPECT_EQ(sql("SELECT secret_ref, config_json FROM providers"), "secret:provider:" + id + ":api_key|{}");
  EXPECT_EQ(sql("SELECT owner_kind, owner_id, kind, backend FROM secrets_meta"),
            "provider|" + id + "|api_key|file_fallback");

  // This request carries a key as well as the reserved header. The counts below must still show
  // the first provider alone, which proves that neither a row nor a key file for k2 stays behind.
  json refused = call("providers.create", {{"name", "B"}, {"secretValue", "k2"}, {"headers", {{"Authorization", "x"}}}});
  EXPECT_EQ(refused["error"]["code"], 1000);
  EXPECT_EQ(refused["error"]["data"]["errorCode"], "INTERNAL");
  EXPECT_EQ(refused["error"]["message"], "HEADERS_INVALID: header \"Authorization\" is reserved");
  EXPECT_EQ(sql("SELECT count(*) FROM providers"), "1");
  EXPECT_EQ(sql("SELECT count(*) FROM secrets_meta"), "1");
  EXPECT_EQ(secret_files(), 1u);

  // 61 characters is one over the limit of 60. This refusal has code 1002 and an error code of its
  // own, unlike the reserved header with 1000 and INTERNAL.
  json alias = call("providers.create", {{"name", "C"}, {"models", {{{"id", "m"}, {"alias", std::string(61, 'a')}}}}});
  EXPECT_EQ(alias["error"]["code"], 1002);
  EXPECT_EQ(alias["error"]["data"]["errorCode"], "MODEL_ALIAS_TOO_LONG");
  EXPECT_EQ(alias["error"]["message"], "MODEL_ALIAS_TOO_LONG: alias for model \"m\" exceeds 60 characters");
  // The spelling in the JSON text decides the type: 4096.0 is refused as floating point although
  // its value is whole.
  json decode = call("providers.create", {{"name", "C"}, {"contextWindow", 4096.0}});
  EXPECT_EQ(decode["error"]["code"], 1002);
  EXPECT_EQ(decode["error"]["message"], "invalid type: floating point `4096.0`, expected u32");
  EXPECT_EQ(call("providers.get", json::object())["error"]["message"], "id required");
}

TEST_F(ProviderRequests, ADocumentIsBuiltAndMergedAndTheBindingsShowInTheRecord) {
  start();
  // Most members here need some clean-up: a contextWindow of 0 counts as unset, " low " loses its
  // blanks, "HIGH" and the second "high" add nothing to the list, and the full-width letter in the
  // header value is folded to A.
  json p = result("providers.create",
                  {{"name", "D"},
                   {"temperature", 1},
                   {"contextWindow", 0},
                   {"supportedThinkingLevels", {"high", " low ", "HIGH", "high"}},
                   {"headers", {{"X-Trace", "a\xef\xbc\xa1"}}},
                   {"oauthAccountLabel", "me@example.com"},
                   {"models", {{{"id", " gpt "}, {"thinkingLevels", {"off"}}, {"defaultThinkingLevel", "omit"}}}}})["provider"];
  const std::string id = p["id"];
  // The text is compared because json treats 1 and 1.0 as equal; only the dump shows that the
  // integer came back as floating point.
  EXPECT_EQ(p["temperature"].dump(), "1.0");
  EXPECT_EQ(p["supportedThinkingLevels"], (json{"high", "low"}));
  EXPECT_EQ(p["headers"], (json{{"X-Trace", "aA"}}));
  EXPECT_EQ(p["oauthAccountLabel"], "me@example.com");
  EXPECT_EQ(p["defaultModelId"], "gpt");
  // The column keeps the id with its blanks, as it was sent, while the record above shows it
  // trimmed.
  EXPECT_EQ(sql("SELECT default_model_id FROM providers"), " gpt ");
  // The window and token limits were not given and are filled in. The requested default "omit"
  // comes back as "off", the only level the binding lists.
  EXPECT_EQ(p["models"][0], (json{{"id", "gpt"},
                                  {"contextWindow", 128000},
                                  {"maxTokens", 8192},
                                  {"thinkingLevels", {"off"}},
                                  {"defaultThinkingLevel", "off"}}));
  // The stored text is compared byte for byte, so the order of members counts: they are sorted by
  // name at each level. Under limits there is only the temperature, as the window of 0 leaves no
  // entry.
  EXPECT_EQ(sql("SELECT config_json FROM providers"),
            R"({"compatibility":{"supportedThinkingLevels":["high","low"]},"headers":{"X-Trace":"aA"},)"
            R"("limits":{"temperature":1.0},"models":[{"contextWindow":128000,"defaultThinkingLevel":"off","id":"gpt",)"
            R"("maxTokens":8192,"thinkingLevels":["off"]}],"oauth":{"accountLabel":"me@example.com"}})");

  // A value that cannot be used clears what was stored: temperature -1 and the empty list of
  // levels remove their members. The name is not in the patch and therefore stays.
  json u = result("providers.update", {{"id", id}, {"contextWindow", 0}, {"maxOutputTokens", 5}, {"temperature", -1},
                                       {"supportedThinkingLevels", json::array()}, {"enabled", false}})["provider"];
  EXPECT_EQ(u["maxOutputTokens"], 5);
  EXPECT_FALSE(u.contains("temperature"));
  EXPECT_FALSE(u.contains("supportedThinkingLevels"));
  EXPECT_EQ(u["enabled"], false);
  EXPECT_EQ(u["name"], "D");

  // A degraded stored list is never replaced by a patch.
  sql("UPDATE providers SET config_json = '{\"models\":{}}'");
  // Even an empty list, which would need nothing from the old one, is refused while the stored
  // models member is an object.
  json degraded = call("providers.update", {{"id", id}, {"models", json::array()}});
  EXPECT_EQ(degraded["error"]["code"], 1002);
  EXPECT_EQ(degraded["error"]["data"]["errorCode"], "MODEL_BINDINGS_DEGRADED");
  EXPECT_EQ(degraded["error"]["message"], "MODEL_BINDINGS_DEGRADED: config_json.models is not an array");
  // The patch would have to write contextWindow into limits, which is now a number, so it is
  // refused instead of overwriting it.
  sql("UPDATE providers SET config_json = '{\"limits\":3}'");
  EXPECT_EQ(call("providers.update", {{"id", id}, {"contextWindow", 9}})["error"]["message"],
            "provider config_json.limits must be a JSON object");
  // An unknown id is no error here: the request succeeds with a null provider.
  EXPECT_EQ(result("providers.update", {{"id", "nope"}, {"name", "x"}})["provider"], nullptr);
}

TEST_F(ProviderRequests, KeysAreSetClearedAndDroppedWithTheAuthKindNone) {
  start();
  const std::string id = create("K");
  // The key is a full-width k and 1 between two ideographic spaces (U+3000). Folding and trimming
  // leave "k1"; a blank inside a key stays, as "sk-A 1" shows in the first test.
  json p = result("providers.setSecret", {{"id", id}, {"secretValue", "\xe3\x80\x80\xef\xbd\x8b\xef\xbc\x91\xe3\x80\x80"}})["provider"];
  EXPECT_EQ(p["hasSecret"], true);
  EXPECT_EQ(result("providers.getSecret", {{"id", id}})["value"], "k1");
  // The outcome follows the need for a key: true with one stored, false once it is cleared, and
  // true again below when the auth kind is none.
  EXPECT_EQ(result("providers.testConnection", {{"id", id}})["ok"], true);
  // A secretValue that is not a string clears the key instead of being refused; the metadata row
  // goes and the reference in the provider row becomes NULL.
  p = result("providers.setSecret", {{"id", id}, {"secretValue", 5}})["provider"];
  EXPECT_EQ(p["hasSecret"], false);
  EXPECT_EQ(sql("SELECT count(*) FROM secrets_meta"), "0");
  EXPECT_EQ(sql("SELECT secret_ref IS NULL FROM providers"), "1");
  EXPECT_EQ(result("providers.testConnection", {{"id", id}})["ok"], false);
  EXPECT_EQ(result("providers.setSecret", {{"id", "nope"}, {"secretValue", "x"}})["provider"], nullptr);

  result("providers.setSecret", {{"id", id}, {"secretValue", "k2"}});
  // The auth kind none wins over the key sent in the same patch: the stored k2 is deleted and k3
  // is not written, so no key file is left.
  p = result("providers.update", {{"id", id}, {"authKind", "none"}, {"secretValue", "k3"}})["provider"];
  EXPECT_EQ(p["hasSecret"], false);
  EXPECT_EQ(secret_files(), 0u);
  EXPECT_EQ(result("providers.testConnection", {{"id", id}})["ok"], true);
  // Requests differ on an unknown id: testConnection answers with an error, while setSecret and
  // getSecret succeed with null.
  json missing = call("providers.testConnection", {{"id", "nope"}});
  EXPECT_EQ(missing["error"]["code"], 1007);
  EXPECT_EQ(missing["error"]["data"]["errorCode"], "NOT_FOUND");
  EXPECT_EQ(missing["error"]["message"], "provider not found");
  EXPECT_EQ(result("providers.getSecret", {{"id", "nope"}})["value"], nullptr);

  // The OAuth credential alone counts as a stored secret; delete removes both files.
  ASSERT_TRUE(call("secrets.set", {{"secretRef", "secret:provider:" + id + ":oauth"}, {"value", "t"}}).contains("result"));
  p = result("providers.get", {{"id", id}})["provider"];
  EXPECT_EQ(p["hasOauth"], true);
  EXPECT_EQ(p["hasSecret"], true);
  EXPECT_EQ(result("providers.delete", {{"id", id}})["ok"], true);
  EXPECT_EQ(secret_files(), 0u);
  // A second delete finds nothing and says so with ok false, not with an error.
  EXPECT_EQ(result("providers.delete", {{"id", id}})["ok"], false);
  EXPECT_EQ(result("providers.get", {{"id", id}})["provider"], nullptr);
}

TEST_F(ProviderRequests, TheSavedOrderMovesProvidersAndListsKeepIt) {
  start();
  const std::string p = create("P"), q = create("Q"), r = create("R");
  // Creation order is P, Q, R, so putting P after R gives Q, R, P.
  EXPECT_EQ(result("providers.reorder", {{"id", p}, {"targetId", r}, {"placement", "after"}}), (json{{"ok", true}}));
  EXPECT_EQ(ids(result("providers.list")["providers"]), (json{q, r, p}));
  // A provider created after a reorder goes to the end of the saved order.
  const std::string s = create("S");
  EXPECT_EQ(ids(result("providers.list")["providers"]), (json{q, r, p, s}));
  // The filter hides R without taking its place away: the full list below still has it between Q
  // and P.
  result("providers.update", {{"id", r}, {"enabled", false}});
  EXPECT_EQ(ids(result("providers.list", {{"includeDisabled", false}})["providers"]), (json{q, p, s}));
  // "no" is a string and not a boolean, so it does not switch the filter on and the disabled R is
  // listed.
  EXPECT_EQ(ids(result("providers.list", {{"includeDisabled", "no"}})["providers"]), (json{q, r, p, s}));
  // Moving to the place it has writes nothing.
  const std::string before = sql("SELECT value_json FROM kv WHERE key = 'providers.order'");
  EXPECT_EQ(result("providers.reorder", {{"id", q}, {"targetId", r}, {"placement", "before"}}), (json{{"ok", true}}));
  EXPECT_EQ(sql("SELECT value_json FROM kv WHERE key = 'providers.order'"), before);

  json unknown = call("providers.reorder", {{"id", p}, {"targetId", "x"}, {"placement", "after"}});
  EXPECT_EQ(unknown["error"]["code"], 1002);
  EXPECT_EQ(unknown["error"]["data"]["errorCode"], "INVALID_PARAMS");
  EXPECT_EQ(unknown["error"]["message"], "provider or reorder target not found");
  EXPECT_EQ(call("providers.reorder", {{"id", p}, {"targetId", q}, {"placement", "above"}})["error"]["code"], 1002);

  // An object in place of the saved list makes the listing itself fail with code 1000; there is no
  // fallback to another order.
  sql("UPDATE kv SET value_json = '{}' WHERE key = 'providers.order'");
  EXPECT_EQ(call("providers.list")["error"]["code"], 1000);
}

TEST_F(ProviderRequests, PresetsAreCreatedOnceUnderTheTrimmedId) {
  start();
  // The blanks are cut before the id is used, so the second call, with plain "openai", meets the
  // same row and must leave its name and URL alone.
  json p = result("providers.ensurePreset", {{"id", "  openai "}, {"name", "OpenAI"}, {"baseUrl", "https://x"}})["provider"];
  EXPECT_EQ(p["id"], "openai");
  p = result("providers.ensurePreset", {{"id", "openai"}, {"name", "Other"}, {"baseUrl", "https://y"}})["provider"];
  EXPECT_EQ(p["name"], "OpenAI");
  EXPECT_EQ(p["baseUrl"], "https://x");
  // A blank id and a missing one are refused separately: the first as an invalid id, the second
  // while the parameters are decoded.
  EXPECT_EQ(call("providers.ensurePreset", {{"id", "  "}, {"name", "n"}, {"baseUrl", "u"}})["error"]["message"],
            "PROVIDER_INVALID: provider id is invalid");
  EXPECT_EQ(call("providers.ensurePreset", {{"name", "n"}})["error"]["message"], "missing field `id`");
}

TEST_F(ProviderRequests, TheCatalogueCachesPrunesAndSparesWhatBindingsName) {
  start();
  // The binding says "Bound" and the report below says "bound". They have to match regardless of
  // letter case for the row to outlive the empty report.
  const std::string id = create("M", {{"models", {{{"id", "Bound"}}}}});
  json cached = result("providers.cacheModels",
                       {{"providerId", id},
                        {"models", {{{"modelId", " a "}, {"displayName", ""}, {"capabilities", {"vision"}}},
                                    {{"modelId", "a"}, {"displayName", "b"}, {"contextWindow", 7}},
                                    {{"modelId", "bound"}, {"displayName", "B"}},
                                    {{"modelId", "  "}, {"displayName", "blank"}}}}});
  // The count is of accepted entries, not of rows: " a " and "a" count as two although they share
  // one row, "bound" is the third, and the blank id is skipped.
  EXPECT_EQ(cached["cached"], 2 + 1);
  // The later entry for "a" replaces the earlier one as a whole: it names no capabilities, so
  // "vision" is gone, and its display name and window are the ones kept.
  EXPECT_EQ(cached["models"], (json{{{"providerId", id}, {"modelId", "a"}, {"displayName", "b"}, {"source", "discovered"},
                                     {"capabilities", json::array()}, {"contextWindow", 7}},
                                    {{"providerId", id}, {"modelId", "bound"}, {"displayName", "B"},
                                     {"source", "discovered"}, {"capabilities", json::array()}}}));
  // A user row stays untouched; an empty report keeps only what a binding names.
  sql("INSERT INTO models (provider_id, model_id, display_name, source, updated_at) VALUES ('" + id +
      "', 'u', 'U', 'user', 0)");
  cached = result("providers.cacheModels", {{"providerId", id}, {"models", json::array()}});
  // Nothing was reported, so the count is 0 even though two rows remain in the catalogue.
  EXPECT_EQ(cached["cached"], 0);
  json left = json::array();
  for (const auto& m : cached["models"]) left.push_back(m["modelId"]);
  EXPECT_EQ(left, (json{"bound", "u"}));
  // Unbinding a model takes its catalogue row, whatever its source.
  result("providers.update", {{"id", id}, {"models", {{{"id", "other"}}}}});
  // The row of "bound" goes with its binding, while "u" was never bound and stays. The new binding
  // "other" adds no catalogue row.
  EXPECT_EQ(result("providers.listModels", {{"providerId", id}})["models"].size(), 1u);
  // A number in place of the id is not refused; the answer still holds the one row there is.
  EXPECT_EQ(result("providers.listModels", {{"providerId", 3}})["models"].size(), 1u);
  EXPECT_EQ(call("providers.cacheModels", {{"providerId", "nope"}, {"models", {{{"modelId", "a"}, {"displayName", "a"}}}}})
                ["error"]["code"],
            1000);
  EXPECT_EQ(call("providers.cacheModels", {{"providerId", id}})["error"]["message"], "missing field `models`");
  // Deleting the provider takes its catalogue rows along, the user's own row included.
  result("providers.delete", {{"id", id}});
  EXPECT_EQ(sql("SELECT count(*) FROM models"), "0");
}

TEST_F(ProviderRequests, PruningADiscoveredModelKeepsTheUsersRowOfAnotherLetterCase) {
  start();
  const std::string id = create("C");
  result("providers.cacheModels", {{"providerId", id}, {"models", {{{"modelId", "m1"}, {"displayName", ""}}}}});
  // "M1" differs from the discovered "m1" in letter case alone. The next report no longer has
  // "m1", so its row is pruned, and a removal that ignored case would take the user's row too.
  sql("INSERT INTO models (provider_id, model_id, display_name, source, updated_at) VALUES ('" + id +
      "', 'M1', 'Mine', 'user', 0)");
  const json models =
      result("providers.cacheModels", {{"providerId", id}, {"models", {{{"modelId", "a3"}, {"displayName", ""}}}}})["models"];
  json left = json::array();
  for (const auto& m : models) left.push_back(m["modelId"].get<std::string>() + "/" + m["source"].get<std::string>());
  // Byte order of the ids would put the capital M first, so this also pins the order in which the
  // rows are listed.
  EXPECT_EQ(left, (json{"a3/discovered", "M1/user"}));
}

TEST_F(ProviderRequests, AnEndpointChangePrunesDiscoveredModelsThatNoBindingNames) {
  start();
  const std::string id = create("E", {{"baseUrl", "https://a"}, {"apiStyle", "responses"}, {"models", {{{"id", "Keep"}}}}});
  auto model_ids = [&] {
    json out = json::array();
    // The list is copied into a variable first. Before C++23, a range-for placed directly over
    // result(...)["models"] would walk a reference into a temporary that has already been
    // destroyed.
    const json models = result("providers.listModels", {{"providerId", id}})["models"];
    for (const auto& m : models) out.push_back(m["modelId"]);
    return out;
  };
  // Of these two, only "keep" is named by a binding, so "other" is the row that shows whether a
  // prune took place.
  result("providers.cacheModels", {{"providerId", id},
                                    {"models", {{{"modelId", "keep"}, {"displayName", "k"}},
                                                {{"modelId", "other"}, {"displayName", "o"}}}}});
  // Blanks around the same URL, and bindings that differ only in case and blanks, change nothing.
  result("providers.update", {{"id", id}, {"baseUrl", " https://a "}, {"models", {{{"id", " KEEP "}}}}});
  EXPECT_EQ(model_ids(), (json{"keep", "other"}));
  // Another letter case of the API style is another endpoint.
  result("providers.update", {{"id", id}, {"apiStyle", "Responses"}});
  // "keep" survives the prune because the binding, by now spelled KEEP, still names it.
  EXPECT_EQ(model_ids(), (json{"keep"}));
}

TEST_F(ProviderRequests, PluginRowsRefuseTheUserPathButTakeKeysAndShowTheirCatalogue) {
  start();
  // The first run is there to create the database. The rows are planted while no host is running,
  // and the second start finds them.
  stop();
  sql("INSERT INTO providers (id, name, created_at, updated_at, owner_plugin_id) "
      "VALUES ('plugin:acme:x', 'X', 1, 1, 'acme')");
  sql("INSERT INTO models (provider_id, model_id, display_name, capabilities_json, updated_at) "
      "VALUES ('plugin:acme:x', 'm1', 'Model One', '[\"vision\"]', 0)");
  // The owner stays registered (its folder is gone, so start-up leaves its rows as they are).
  write_all(data() + "/plugins/registry.json",
            json::array({{{"id", "acme"}, {"name", "Acme"}, {"version", "1"}, {"enabled", true}, {"source", "dev"},
                          {"status", "ready"}, {"permissions", json::array()}, {"path", data() + "/gone"}}})
                .dump());
  start();
  // Merely switching the provider off is already refused, and the message names both the provider
  // and its owner.
  json update = call("providers.update", {{"id", "plugin:acme:x"}, {"enabled", false}});
  EXPECT_EQ(update["error"]["code"], 1000);
  EXPECT_EQ(update["error"]["message"], "PROVIDER_OWNED_BY_PLUGIN: provider plugin:acme:x belongs to plugin acme");
  EXPECT_EQ(call("providers.delete", {{"id", "plugin:acme:x"}})["error"]["message"],
            "PROVIDER_OWNED_BY_PLUGIN: provider plugin:acme:x belongs to plugin acme");
  json p = result("providers.setSecret", {{"id", "plugin:acme:x"}, {"secretValue", "k"}})["provider"];
  EXPECT_EQ(p["hasSecret"], true);
  EXPECT_EQ(p["ownerPluginId"], "acme");
  // The planted row has no bindings, so the models shown come from the catalogue: m1 becomes the
  // default model, the display name its alias and "vision" its image support, and the window
  // missing from the row is filled in with 128000.
  EXPECT_EQ(p["defaultModelId"], "m1");
  EXPECT_EQ(p["models"][0]["alias"], "Model One");
  EXPECT_EQ(p["models"][0]["supportsImages"], true);
  EXPECT_EQ(p["models"][0]["contextWindow"], 128000);
}

TEST_F(ProviderRequests, OnboardingCountsEnabledProvidersAndTheirKeys) {
  start();
  // Maps each step id to its done flag, so the order of the steps does not matter. A step that is
  // missing reads as null, which equals neither true nor false and fails the check.
  auto steps = [&] {
    json out = json::object();
    const json answer = result("app.getOnboarding");
    for (const auto& s : answer["steps"]) out[s["id"].get<std::string>()] = s["done"];
    return out;
  };
  EXPECT_EQ(steps()["provider"], false);
  const std::string id = create("O");
  EXPECT_EQ(steps()["provider"], true);
  EXPECT_EQ(steps()["secret"], false);
  result("providers.setSecret", {{"id", id}, {"secretValue", "k"}});
  EXPECT_EQ(steps()["secret"], true);
  // The only provider still exists with its key, but once disabled it no longer counts and the
  // step is open again.
  result("providers.update", {{"id", id}, {"enabled", false}});
  EXPECT_EQ(steps()["provider"], false);
}

}  // namespace
}  // namespace host::test
