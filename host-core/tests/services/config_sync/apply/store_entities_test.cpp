// Providers, scheduled tasks, plug-in intents and preferences written through their stores.
#include "stores/db/kv.hpp"
#include "fixture.hpp"
#include "domain/providers/repository.hpp"
#include "domain/scheduled/store.hpp"
#include "stores/secrets/secrets.hpp"

namespace host::config_sync::apply::test {
namespace {

class StoreEntities : public ApplyTest {
 protected:
  std::optional<records::ProviderRecord> provider(const std::string& id) {
    return providers::repository::get_provider(host->db, host->secrets, id).value();
  }
  // Reads the stored key itself, under the reference the repository uses, so a key left behind by
  // a deleted provider would show up.
  std::optional<std::string> key_of(const std::string& id) {
    return secrets::read_secret(host->secrets, providers::repository::api_key_ref(id)).value();
  }
  // Uses one value for both trailing flags of the entity, so they cannot disagree in these tests.
  PortableEntity provider_entity(std::string entity_id, json payload, bool secret_bearing) {
    return entity("providers", std::move(entity_id), std::move(payload), secret_bearing, secret_bearing);
  }
};

TEST_F(StoreEntities, ProvidersArriveWithTheirKeyOnlyWhenSecretsTravel) {
  const json openai = {{"name", "Open"}, {"baseUrl", "https://api.example.test/v1"}, {"portableApiKey", "sk-1"}};
  // No secrets: the key stays behind and the new provider waits disabled for one.
  ASSERT_TRUE(apply(provider_entity("provider:p1", openai, true)));
  // Guards the dereference that follows, as the lookup gives an empty optional for an unknown id.
  ASSERT_TRUE(provider("p1"));
  EXPECT_FALSE(provider("p1")->enabled);
  EXPECT_FALSE(key_of("p1"));

  // From here on the key may travel, so the provider arrives with it and can be enabled at once.
  config.includeSecrets = true;
  json named = openai;
  named["id"] = "p2";
  // The id inside the payload wins over the one in the entity id: "p2" is stored and "other" is
  // not.
  ASSERT_TRUE(apply(provider_entity("provider:other", named, true)));
  EXPECT_TRUE(provider("p2")->enabled);
  EXPECT_EQ(key_of("p2"), "sk-1");
  EXPECT_FALSE(provider("other"));

  // An existing provider is updated; a secretValue smuggled into the payload never counts.
  json renamed = {{"name", "Renamed"}, {"secretValue", "smuggled"}};
  // With secrets off again an update changes the name only, and the key already stored here is
  // neither replaced nor cleared.
  config.includeSecrets = false;
  ASSERT_TRUE(apply(provider_entity("provider:p2", renamed, true)));
  EXPECT_EQ(provider("p2")->name, "Renamed");
  EXPECT_EQ(key_of("p2"), "sk-1");

  ASSERT_TRUE(apply(deleted(provider_entity("provider:p2", renamed, true))));
  EXPECT_FALSE(provider("p2"));
  // The key goes with its provider, so nothing of it stays in the secret store.
  EXPECT_FALSE(key_of("p2"));
  // A provider id needs its "provider:" prefix, unlike the id of a scheduled task.
  EXPECT_EQ(failure(provider_entity("p3", {{"name", "x"}}, false)),
            "CONFIG_SYNC_INVALID: provider entity id is invalid");
}

// The trigger lets the insert pass and refuses the later update of "enabled", which makes the
// second step fail after the first has worked.
TEST_F(StoreEntities, AProviderIsStoredWholeOrNotAtAll) {
  // The new row is in; switching it off fails: the row goes too.
  ASSERT_TRUE(host->db.execute_batch(
      "CREATE TRIGGER refuse BEFORE UPDATE OF enabled ON providers BEGIN SELECT RAISE(FAIL, 'refused'); END;"));
  // The text of the trigger comes through unchanged, which shows that the apply got as far as the
  // update.
  EXPECT_EQ(failure(provider_entity("provider:p", {{"name", "N"}, {"portableApiKey", "sk"}}, true)), "refused");
  EXPECT_FALSE(provider("p"));
  // Counts the rows directly, so a half-stored provider could not hide behind the repository.
  EXPECT_EQ(number("SELECT count(*) FROM providers"), 0);
  // With its key the provider stays enabled, so nothing needs switching off.
  config.includeSecrets = true;
  ASSERT_TRUE(apply(provider_entity("provider:p", {{"name", "N"}, {"portableApiKey", "sk"}}, true)));
  EXPECT_EQ(key_of("p"), "sk");
}

// The task's own "enabled" and "workspacePath" describe another device. Neither is taken over: a
// task starts disabled, and its folder comes only from a logical id mapped here.
TEST_F(StoreEntities, ScheduledTasksArriveDisabledAndTakeOnlyMappedFolders) {
  const std::string work = folder("work");
  config.projectMappings = {{"project:1", work}};
  json task = {{"title", "Daily"},  {"prompt", "p"},     {"cadence", "daily"},
               {"enabled", true},    {"workspacePath", "/elsewhere"},
               {"schedule", {{"hour", 9}, {"minute", 30}, {"weekday", 0}}}};
  ASSERT_TRUE(apply(entity("automation", "automation:t1", task)));
  auto stored = scheduled::get_task(host->db, "t1").value();
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->enabled);
  // Without a logical id the task has no folder at all, and "/elsewhere" is dropped without an
  // error.
  EXPECT_FALSE(stored->workspacePath);

  task["workspaceProjectLogicalId"] = "project:1";
  task["title"] = "Renamed";
  ASSERT_TRUE(apply(entity("automation", "t2", task)));  // an id without the prefix is the id itself
  auto second = scheduled::get_task(host->db, "t2").value();
  // The mapped folder wins although "/elsewhere" is still in the payload.
  EXPECT_EQ(second->workspacePath, work);
  EXPECT_TRUE(second->schedule);
  EXPECT_FALSE(second->enabled);
  // The same id again updates the stored task and does not add another.
  ASSERT_TRUE(apply(entity("automation", "automation:t1", task)));
  EXPECT_EQ(scheduled::get_task(host->db, "t1").value()->title, "Renamed");

  // A logical id without a mapping stops the task, where having none at all was fine.
  task["workspaceProjectLogicalId"] = "project:unmapped";
  EXPECT_EQ(failure(entity("automation", "automation:t3", task)),
            "CONFIG_SYNC_MAPPING_REQUIRED: project folder is not mapped");
  // The folder is settled before anything is kept, so no task without its folder remains.
  EXPECT_FALSE(scheduled::get_task(host->db, "t3").value());
  ASSERT_TRUE(apply(deleted(entity("automation", "automation:t1", {{"prompt", "p"}}))));
  EXPECT_FALSE(scheduled::get_task(host->db, "t1").value());
}

// Intents live in the settings held in memory, so these checks look at config and not at the
// database.
TEST_F(StoreEntities, PluginIntentsAreKeptWithTheSettings) {
  ASSERT_TRUE(apply(entity("plugins", "plugin:a", {{"name", "A"}})));
  // As with providers, the payload's id comes first: the entity id says "x", the intent is kept as
  // "b".
  ASSERT_TRUE(apply(entity("plugins", "plugin:x", {{"id", "b"}, {"name", "B"}})));
  EXPECT_EQ(config.pluginIntents.at("a"), (json{{"name", "A"}}));
  EXPECT_TRUE(config.pluginIntents.contains("b"));
  // Deleting an intent that was never here is no error.
  ASSERT_TRUE(apply(deleted(entity("plugins", "plugin:never", json::object()))));
  ASSERT_TRUE(apply(deleted(entity("plugins", "plugin:a", json::object()))));
  // Of "a" and "b" only "b" is left.
  EXPECT_EQ(config.pluginIntents.size(), 1u);
  EXPECT_EQ(failure(entity("plugins", "a", json::object())), "CONFIG_SYNC_INVALID: plugin entity id is invalid");
  // A domain that no apply handles is refused by name and not passed over in silence.
  EXPECT_EQ(failure(entity("credentials", "c", json::object())),
            "CONFIG_SYNC_UNSUPPORTED: unsupported portable domain credentials");
}

TEST_F(StoreEntities, PreferencesMergeOnlyPortableMembersOnceTheirProvidersExist) {
  ASSERT_TRUE(db::repositories::put_app_document(host->db, "app", {{"theme", "dark"}, {"window", "kept"}}));
  auto app = [&] { return db::repositories::get_app_document(host->db, "app").value().value(); };
  ASSERT_TRUE(apply(entity("application", "application", {{"language", "de"}, {"window", "ignored"}})));
  // A portable member missing from the payload is removed, here the theme. The local "window" is
  // neither removed nor overwritten by the payload's value.
  EXPECT_EQ(app(), (json{{"language", "de"}, {"window", "kept"}}));

  // Each of the first five refers to a provider from another place in the preferences, and the
  // error names that place. The last has a text where an object could be and a speech entry
  // without a provider; neither is a reference, so it is applied.
  struct Case {
    json payload;
    std::string error;
  } cases[] = {
      {{{"defaultProviderId", "missing"}}, "CONFIG_SYNC_DEPENDENCY: defaultProviderId references missing provider missing"},
      {{{"promptEnhancementProviderId", "p"}}, "CONFIG_SYNC_DEPENDENCY: promptEnhancementProviderId references missing provider p"},
      {{{"imageGeneration", {{"providerId", "q"}}}}, "CONFIG_SYNC_DEPENDENCY: imageGeneration references missing provider q"},
      {{{"imageGenerationModels", {{{"providerId", "r"}}}}}, "CONFIG_SYNC_DEPENDENCY: imageGenerationModels references missing provider r"},
      {{{"speech", {{"dictation", {{"providerId", "s"}}}}}}, "CONFIG_SYNC_DEPENDENCY: speech.dictation references missing provider s"},
      {{{"imageGeneration", "text"}, {"speech", {{"tts", {{"model", "m"}}}}}, {"theme", "light"}}, "(applied)"},
  };
  for (const auto& c : cases) {
    json payload = c.payload;
    payload["language"] = "fr";
    EXPECT_EQ(failure(entity("application", "application", payload)), c.error) << c.payload;
  }
  EXPECT_EQ(app().value("theme", ""), "light");
  // A provider of the same revision applied earlier satisfies the reference.
  ASSERT_TRUE(apply(entity("providers", "provider:made", {{"name", "Made"}})));
  ASSERT_TRUE(apply(entity("application", "application", {{"defaultProviderId", "made"}})));
  // Theme and language from the earlier applies are gone, as this payload has neither.
  EXPECT_EQ(app(), (json{{"defaultProviderId", "made"}, {"window", "kept"}}));

  // A stored document that is not an object cannot be merged into. The apply still succeeds and
  // leaves it as it is.
  ASSERT_TRUE(db::repositories::put_app_document(host->db, "app", json::array({1})));
  ASSERT_TRUE(apply(entity("application", "application", {{"theme", "x"}})));
  EXPECT_EQ(app(), json::array({1}));
}

TEST_F(StoreEntities, ResourceTexts) {
  records::ResourceMap resources{{"r1", {0x68, 0x69}}, {"bad", {0xff}}};
  // Only the first id is read: "bad" comes second here, and its invalid byte does no harm.
  EXPECT_EQ(portable_resource_text(resources, {"r1", "bad"}).value(), "hi");
  // No id at all and an id without an entry are different errors: the entity itself is incomplete
  // in the first case, the delivered resources in the second.
  EXPECT_EQ(portable_resource_text(resources, {}).error().message, "CONFIG_SYNC_INVALID: portable entity has no resource");
  EXPECT_EQ(portable_resource_text(resources, {"r9"}).error().message, "CONFIG_SYNC_REMOTE: portable resource is missing");
  EXPECT_EQ(portable_resource_text(resources, {"bad"}).error().message, "portable resource is not UTF-8");
}

}  // namespace
}  // namespace host::config_sync::apply::test
