// Capture over real stores: what each domain turns into, the frame's order and resources,
// and that nothing local (paths, run state, secret values) travels unless it should.
#include "fixture.hpp"

#include <algorithm>
#include <functional>
#include <set>

#include "services/config_sync/crypto/sealed.hpp"
#include "services/config_sync/domains/digest.hpp"
#include "stores/db/kv.hpp"
#include "stores/db/project_groups/project_groups.hpp"
#include "stores/db/projects.hpp"
#include "core/fs/faulty_fs.hpp"
#include "domain/mcp_servers/mcp_servers.hpp"
#include "domain/providers/repository.hpp"
#include "domain/scheduled/store.hpp"
#include "domain/subagents/subagents.hpp"
#include "domain/user_skills/user_skills.hpp"

namespace host::config_sync::domains_capture::test {
namespace {

// Input that does not decode fails the test with its text and error, yet a default value is
// returned and the test runs on with it.
template <typename T>
T input(const char* text) {
  auto v = records::decode_value<T>(json::parse(text));
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
  return v.value_or(T{});
}

// Ids keep the manifest's order, so comparing against a plain vector checks the sorting as well as
// the content.
std::vector<std::string> ids(const records::RevisionContent& c) {
  std::vector<std::string> out;
  for (const auto& e : c.manifest.entities) out.push_back(e.entityId);
  return out;
}

TEST_F(CaptureTest, PreferencesInstructionsAndPluginIntents) {
  ASSERT_TRUE(db::repositories::put_app_document(host->db, "app",
                                                 json{{"theme", "dark"}, {"windowBounds", {1, 2}}, {"language", "de"}}));
  write(global_instructions(), "Answer in German.\n");
  // The first intent is a bare number instead of an object. It must still give an entity, with
  // nothing but the id in its payload and the id as its label. The second has a local path, which
  // must not travel.
  const std::map<std::string, json> intents{{"b-plugin", 5},
                                            {"a-plugin", {{"name", "A"}, {"version", "1"}, {"path", "/x"}}}};
  auto c = capture(only({"application", "instructions", "plugins"}), false, intents);
  EXPECT_EQ(ids(c), (std::vector<std::string>{"application", "instructions:global", "plugin:a-plugin",
                                              "plugin:b-plugin"}));
  // "windowBounds" describes this machine's window and is dropped, while theme and language
  // travel.
  EXPECT_EQ(find(c, "application")->payload, (json{{"theme", "dark"}, {"language", "de"}}));
  const auto* global = find(c, "instructions:global");
  EXPECT_EQ(global->payload, (json{{"scope", "global"}, {"content", "Answer in German.\n"}}));
  // Global instructions need approval and may hold secrets, but they belong to no project, so
  // there is nothing to map.
  EXPECT_TRUE(global->requiresApproval && global->secretBearing && !global->mappingRequired);
  EXPECT_EQ(find(c, "plugin:a-plugin")->payload, (json{{"id", "a-plugin"}, {"name", "A"}, {"version", "1"}}));
  EXPECT_EQ(find(c, "plugin:a-plugin")->label, "A");
  EXPECT_EQ(find(c, "plugin:b-plugin")->payload, (json{{"id", "b-plugin"}}));
  EXPECT_EQ(find(c, "plugin:b-plugin")->label, "b-plugin");
  EXPECT_TRUE(c.manifest.resourceIds.empty());

  // A second capture differs only in its revision id and time.
  auto again = capture(only({"application", "instructions", "plugins"}), false, intents);
  EXPECT_NE(again.manifest.revisionId, c.manifest.revisionId);
  EXPECT_EQ(again.manifest.entities, c.manifest.entities);

  // No document still gives the one entity; a blank or linked global file gives none.
  ASSERT_TRUE(host->db.execute("DELETE FROM kv"));
  write(global_instructions(), "  \n");
  c = capture(only({"application", "instructions"}));
  EXPECT_EQ(ids(c), std::vector<std::string>{"application"});
  EXPECT_EQ(c.manifest.entities[0].payload, json::object());

  // The byte C3 opens a two-byte UTF-8 sequence and 28 cannot continue it, so the file has to be
  // refused as a whole.
  write(global_instructions(), "bad \xc3\x28");
  EXPECT_EQ(capture_failure(only({"instructions"})), "CONFIG_SYNC_INVALID: instruction file is not UTF-8");
  EXPECT_TRUE(capture(only({"application"})).manifest.entities.size() == 1);  // only a selected domain reads it
}

TEST_F(CaptureTest, ProvidersAndMcpServersKeepSecretsHomeUnlessAsked) {
  auto made = providers::repository::create_provider(
      host->db, host->secrets, input<records::ProviderCreateInput>(R"({"name":"Acme","secretValue":"sk-1"})"));
  ASSERT_TRUE(made) << made.error().message;
  ASSERT_TRUE(mcp_servers::upsert_server(
      host->capabilities.mcp,
      input<records::McpServerInput>(R"({"id":"web","label":"Web","transport":"http","url":"https://m.test",)"
                                     R"("headers":{"X-Key":"v1","Auth":"v2"}})")));

  auto plain = capture(only({"providers", "mcp"}));
  ASSERT_EQ(plain.manifest.entities.size(), 2u);
  // Entities are sorted by domain, and "mcp" comes before "providers", which is what makes indexes
  // 0 and 1 usable throughout this test.
  const auto& mcp = plain.manifest.entities[0];
  // The id is derived from the scope and the server's own id, here "global:web". A project's
  // server puts its project's logical id where "global" stands.
  EXPECT_EQ(mcp.entityId, "mcp:global:" + domains::derive_logical_id("id", "global:web"));
  EXPECT_TRUE(mcp.secretBearing && mcp.requiresApproval && !mcp.mappingRequired);
  // Without secrets, the header names still travel so that the receiver can tell which values are
  // needed. They come in name order, although the input gave X-Key first.
  EXPECT_EQ(mcp.payload["headerKeys"], (json{"Auth", "X-Key"}));
  for (auto gone : {"headers", "env", "envKeys", "path", "createdAt", "updatedAt"})
    EXPECT_FALSE(mcp.payload.contains(gone)) << gone;

  const auto& provider = plain.manifest.entities[1];
  EXPECT_EQ(provider.entityId, "provider:" + made->id);
  EXPECT_TRUE(provider.requiresApproval && provider.secretBearing);
  for (auto gone : {"portableApiKey", "hasSecret", "enabled", "createdAt", "updatedAt"})
    EXPECT_FALSE(provider.payload.contains(gone)) << gone;

  // Secrets included: the key travels, header values only with "credentials" on as well.
  auto with_key = capture(only({"providers", "mcp"}), true);
  EXPECT_EQ(with_key.manifest.entities[1].payload["portableApiKey"], "sk-1");
  // The key is part of the payload and so enters the digest: the same provider captured with and
  // without its secret counts as two different contents.
  EXPECT_NE(with_key.manifest.entities[1].digest, provider.digest);
  EXPECT_FALSE(with_key.manifest.entities[0].payload.contains("headers"));
  auto everything = capture({}, true);  // an empty map selects every domain, yet not "credentials"
  EXPECT_EQ(find(everything, "provider:" + made->id)->payload["portableApiKey"], "sk-1");
  EXPECT_FALSE(find(everything, mcp.entityId)->payload.contains("headers"));
  auto categories = only({"providers", "mcp", "credentials"});
  auto whole = capture(categories, true);
  EXPECT_EQ(whole.manifest.entities[0].payload["headers"], (json{{"Auth", "v2"}, {"X-Key", "v1"}}));
  // Names and values exclude each other: once "headers" is present, the list of names would repeat
  // it and is left out.
  EXPECT_FALSE(whole.manifest.entities[0].payload.contains("headerKeys"));
}

TEST_F(CaptureTest, SkillsAndSubagentsCarryTheirFilesAsResources) {
  // The skill and the subagent get the same body text on purpose, so that sharing one resource
  // across two domains can be checked below.
  ASSERT_TRUE(user_skills::create_skill(host->capabilities,
                                        input<records::UserSkillInput>(R"({"name":"Notes","body":"Same body."})")));
  ASSERT_TRUE(subagents::create_subagent(
      host->capabilities,
      input<records::UserSubagentInput>(R"({"name":"Reviewer","description":"d","body":"Same body."})")));
  const std::string pkg = home + "/.agents/skills/pkg";
  write(pkg + "/SKILL.md", "---\nname: Pkg\n---\nPackaged.\n");
  // The three files are written out of path order, and a/c.txt and z.txt hold the same text.
  // Sorting and sharing within one package can therefore both be seen.
  write(pkg + "/b.txt", "two");
  write(pkg + "/a/c.txt", "one");
  write(pkg + "/z.txt", "one");

  auto c = capture(only({"skills", "subagents"}));
  ASSERT_EQ(c.manifest.entities.size(), 3u) << records::to_json_text(records::encode(c.manifest));
  const auto* notes = find(c, "skill:" + domains::derive_logical_id("skill", "global:notes"));
  const auto* packaged = find(c, "skill:" + domains::derive_logical_id("skill", "global:pkg"));
  const auto* reviewer = find(c, "subagent:reviewer");
  ASSERT_TRUE(notes && packaged && reviewer) << records::to_json_text(json(ids(c)));

  EXPECT_EQ(notes->resourceIds, reviewer->resourceIds);  // one content, one resource
  EXPECT_TRUE(notes->payload["group"].is_null());
  EXPECT_FALSE(notes->payload.contains("packageFiles"));
  EXPECT_EQ(notes->payload["bodyResourceId"], notes->resourceIds[0]);
  EXPECT_EQ(reviewer->payload["bodyResourceId"], reviewer->resourceIds[0]);

  // One id for the SKILL.md body, then one for each file in path order: a/c.txt, b.txt, z.txt. An
  // entity repeats an id when two of its files share content, so that positions still match the
  // files.
  ASSERT_EQ(packaged->resourceIds.size(), 4u);
  EXPECT_EQ(packaged->resourceIds[1], packaged->resourceIds[3]);  // "one" twice, in path order
  EXPECT_EQ(packaged->payload["packageFiles"],
            (json{{{"path", "a/c.txt"}, {"resourceId", packaged->resourceIds[1]}},
                  {{"path", "b.txt"}, {"resourceId", packaged->resourceIds[2]}},
                  {{"path", "z.txt"}, {"resourceId", packaged->resourceIds[3]}}}));
  for (const auto* e : {notes, packaged, reviewer})
    for (auto gone : {"path", "sizeBytes", "createdAt", "updatedAt", "projectPath"})
      EXPECT_FALSE(e->payload.contains(gone)) << gone;

  // Each distinct content once, the manifest listing exactly the resources' ids in order.
  EXPECT_EQ(c.resources.size(), 4u);
  // The four resources are the shared body, the packaged body, "one" and "two". Six references
  // lead to them: one from the skill, one from the subagent and four from the package.
  std::vector<std::string> keys;
  for (const auto& [id, bytes] : c.resources) keys.push_back(id);
  EXPECT_EQ(c.manifest.resourceIds, keys);
  const auto& body = c.resources.at(notes->resourceIds[0]);
  // The body has to begin at offset 0, which shows that the front matter is not part of the
  // resource.
  EXPECT_EQ(std::string(body.begin(), body.end()).find("Same body."), 0u);
}

TEST_F(CaptureTest, ALongSkillListingGivesEachSkillItsOwnBody) {
  // Enough documents that the capture reads them on several threads, among them ones every
  // listing passes over: not UTF-8, too large, no body.
  const std::string skills = home + "/.agents/skills/";
  std::map<std::string, std::string> bodies;  // by name
  // Numbers ending in 3, 6 or 9 give documents that are passed over: 21 of the 70, leaving 49
  // expected skills.
  for (int i = 0; i < 70; ++i) {
    const std::string n = std::to_string(i);
    // Each body has its own length and ends in its own number, so a body handed to the wrong skill
    // cannot go unnoticed. Lengths run from a few bytes to nearly 7 KB, which makes the reads
    // finish at different times.
    const std::string body = std::string(static_cast<std::size_t>(i) * 97, char('a' + i % 26)) + "Body " + n;
    if (i % 10 == 3) {
      write(skills + "bad-" + n + ".md", "---\nname: Bad " + n + "\n---\n\xff\xfe " + body + "\n");
    } else if (i % 10 == 6) {
      write(skills + "big-" + n + ".md", "---\nname: Big " + n + "\n---\n" + std::string(140 * 1024, 'x') + "\n");
    } else if (i % 10 == 9) {
      write(skills + "empty-" + n + ".md", "---\nname: Empty " + n + "\n---\n\n");
    } else {
      // Odd numbers become single files and even ones a folder with a SKILL.md, so both layouts
      // are mixed in one listing.
      write(skills + (i % 2 ? "s-" + n + ".md" : "d-" + n + "/SKILL.md"), "---\nname: Skill " + n + "\n---\n" + body + "\n");
      // The body is recorded without the newline written after it, because the captured resource
      // is expected without it too.
      bodies["Skill " + n] = body;
    }
  }
  auto listed = user_skills::list_skills(host->capabilities, user_skills::CapabilityLevel::global, std::nullopt,
                                         std::nullopt);
  ASSERT_TRUE(listed);
  // The listing is checked before the capture, so a wrong count shows up here first when the
  // listing is the cause.
  ASSERT_EQ(listed->size(), bodies.size());

  auto c = capture(only({"skills"}));
  ASSERT_EQ(c.manifest.entities.size(), bodies.size());
  for (const auto& e : c.manifest.entities) {
    const auto& bytes = c.resources.at(e.payload["bodyResourceId"].get<std::string>());
    // The entity's label is the skill's name and leads back to the body written for it. The order
    // of entities does not matter here, since they are sorted by derived ids and not by number.
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), bodies.at(e.label)) << e.label;
  }
}

TEST_F(CaptureTest, ManyLargeSkillsKeepTheirOwnBodiesAndPackageFiles) {
  // Enough content that the skills are captured on several threads: each entity must still name
  // its own body and files, in path order, and a failing package is reported as the first one
  // in listing order, whichever thread met it first.
  const std::string skills = home + "/.agents/skills/";
  struct Expected {
    std::string body;
    std::vector<std::pair<std::string, std::string>> files;  // by path
  };
  std::map<std::string, Expected> expected;  // by name
  // Every third number becomes a package with two extra files, which makes 16 packages and 32
  // single files. Together they hold nearly 2 MiB of bodies.
  for (int i = 0; i < 48; ++i) {
    const std::string n = std::to_string(i);
    const std::string body = "Body " + n + "\n" + std::string(40 * 1024 + static_cast<std::size_t>(i), char('a' + i % 26));
    // The number is padded to two digits so that names sort as the numbers do: "Skill 02" stands
    // before "Skill 10". The failure checks at the end rely on "Skill 12" being listed before
    // "Skill 30".
    const std::string name = "Skill " + std::string(i < 10 ? "0" : "") + n;
    if (i % 3) {
      write(skills + "s-" + n + ".md", "---\nname: " + name + "\n---\n" + body + "\n");
      expected[name] = {body, {}};
      continue;
    }
    const std::string root = skills + "p-" + n;
    write(root + "/SKILL.md", "---\nname: " + name + "\n---\n" + body + "\n");
    // The files are given in path order, "docs/" before "run.sh", because the checks below pair
    // them with the payload by index.
    Expected& e = expected[name] = {body, {{"docs/" + n + ".txt", "doc " + n}, {"run.sh", "echo " + n + "\n"}}};
    for (const auto& [path, text] : e.files) write(root + "/" + path, text);
  }

  auto c = capture(only({"skills"}));
  ASSERT_EQ(c.manifest.entities.size(), expected.size());
  auto text = [&](const std::string& id) {
    const auto& bytes = c.resources.at(id);
    return std::string(bytes.begin(), bytes.end());
  };
  for (const auto& e : c.manifest.entities) {
    SCOPED_TRACE(e.label);
    const Expected& want = expected.at(e.label);
    ASSERT_EQ(e.resourceIds.size(), 1 + want.files.size());
    EXPECT_EQ(e.payload["bodyResourceId"], e.resourceIds[0]);
    EXPECT_EQ(text(e.resourceIds[0]), want.body);
    // A resource id follows from the key and the content alone, so it can be worked out here
    // without asking the capture.
    EXPECT_EQ(e.resourceIds[0], crypto::derive_resource_id(key, want.body));
    for (std::size_t f = 0; f < want.files.size(); ++f) {
      EXPECT_EQ(e.payload["packageFiles"][f]["path"], want.files[f].first);
      EXPECT_EQ(e.payload["packageFiles"][f]["resourceId"], e.resourceIds[1 + f]);
      EXPECT_EQ(text(e.resourceIds[1 + f]), want.files[f].second);
    }
  }
  // There are 48 bodies and two files for each of the 16 packages, 80 contents in all and no two
  // alike, so none may be merged.
  EXPECT_EQ(c.resources.size(), expected.size() + 2 * 16);

  // Two packages that cannot travel, the earlier in listing order holding a link.
  std::filesystem::create_symlink(skills + "s-1.md", skills + "p-12/link.md");
  write(skills + "p-30/huge.bin", std::string(2 * 1024 * 1024 + 1, 'h'));
  EXPECT_EQ(capture_failure(only({"skills"})), "SKILL_INVALID: skill packages cannot contain symbolic links");
  std::filesystem::remove(skills + "p-12/link.md");
  // With the link gone, the same tree now reports the file of one byte over 2 MiB. This proves
  // that the second package was broken during the first attempt too, and that its failure was held
  // back.
  EXPECT_EQ(capture_failure(only({"skills"})), "SKILL_LIMIT_EXCEEDED: skill package resource is too large");
}

TEST_F(CaptureTest, TasksAndSkillsTogetherCaptureAsEachAlone) {
  // Captured together, the skills' files are read while the tasks' rows are: the result is each
  // domain's own, and a failure is the one the earlier step in order meets.
  const std::string folder = dir / "work";
  std::filesystem::create_directories(folder);
  // The folder is registered as a project first, so that its Lint skill and the tasks pointing at
  // it are found by the capture.
  ASSERT_TRUE(db::repositories::create_project(host->db, folder, true));
  write(folder + "/.agents/skills/lint.md", "---\nname: Lint\n---\nRun the linter.\n");
  const std::string skills = home + "/.agents/skills/";
  for (int i = 0; i < 40; ++i) {
    const std::string n = std::to_string(i);
    const std::string doc = "---\nname: Skill " + n + "\n---\n" + std::string(20 * 1024, char('a' + i % 26)) + n + "\n";
    // Every fourth skill is a package: 10 packages and 30 single files. With the project's Lint
    // skill, that makes the 41 entities expected below.
    if (i % 4) {
      write(skills + "s-" + n + ".md", doc);
    } else {
      write(skills + "p-" + n + "/SKILL.md", doc);
      write(skills + "p-" + n + "/run.sh", "echo " + n + "\n");
    }
  }
  std::vector<json> tasks;
  for (int i = 0; i < 30; ++i) {
    json t{{"id", "task-" + std::to_string(i)}, {"title", "Task " + std::to_string(i)}, {"prompt", "p"},
           {"cadence", "daily"}, {"schedule", {{"hour", 9}, {"minute", 0}}}};
    // Every second task is tied to the project, so that tasks with and without a workspace are
    // both captured.
    if (i % 2) t["workspacePath"] = folder;
    tasks.push_back(std::move(t));
  }
  ASSERT_TRUE(scheduled::import_tasks(host->db, tasks));

  const auto alone_tasks = capture(only({"automation"}));
  const auto alone_skills = capture(only({"skills"}));
  ASSERT_EQ(alone_tasks.manifest.entities.size(), 30u);
  ASSERT_EQ(alone_skills.manifest.entities.size(), 41u);
  auto together = capture(only({"automation", "skills"}));
  // By domain, then id, each once: the tasks' ids as made here, the skills' all different.
  std::vector<std::pair<std::string, std::string>> keys;
  for (const auto& e : together.manifest.entities) keys.emplace_back(e.domain, e.entityId);
  // The search looks for a neighbour that is greater than or equal to the one after it. Finding
  // none means the keys rise strictly, which rules out duplicates as well as disorder.
  EXPECT_TRUE(std::adjacent_find(keys.begin(), keys.end(), std::greater_equal<>()) == keys.end());
  std::set<std::string> task_ids;
  // The set puts the ids in text order, as the capture does: "task-10" comes right after "task-1"
  // and before "task-2".
  for (int i = 0; i < 30; ++i) task_ids.insert("automation:task-" + std::to_string(i));
  const auto together_ids = ids(together);
  EXPECT_EQ(std::vector<std::string>(together_ids.begin(), together_ids.begin() + 30),
            std::vector<std::string>(task_ids.begin(), task_ids.end()));
  auto expected = alone_tasks.manifest.entities;  // "automation" sorts before "skills"
  expected.insert(expected.end(), alone_skills.manifest.entities.begin(), alone_skills.manifest.entities.end());
  EXPECT_EQ(together.manifest.entities, expected);
  // Tasks bring no resources of their own, so the joint capture must hold exactly those of the
  // skills.
  EXPECT_EQ(together.resources, alone_skills.resources);
  EXPECT_EQ(together.manifest.resourceIds, alone_skills.manifest.resourceIds);

  // Renaming the table makes the tasks' rows unreadable. The message is taken from a capture of
  // tasks alone, so the test does not depend on the database's wording. The table stays renamed
  // until after the cases below.
  const std::string tasks_failure = [&] {
    EXPECT_TRUE(host->db.execute("ALTER TABLE scheduled_tasks RENAME TO scheduled_tasks_away"));
    const std::string got = capture_failure(only({"automation"}));
    EXPECT_FALSE(got.empty());
    return got;
  }();
  struct Case {
    const char* name;
    bool broken_skill;
    // The order of the cases matters: the link made for the second one stays in place, so the case
    // with sound skills must run first. With both broken, the skill's failure wins, as its step
    // comes earlier.
    std::string failure;
  } cases[] = {{"rows fail", false, tasks_failure},
               {"both fail", true, "SKILL_INVALID: skill packages cannot contain symbolic links"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.broken_skill) std::filesystem::create_symlink(skills + "s-1.md", skills + "p-8/link.md");
    EXPECT_EQ(capture_failure(only({"automation", "skills"})), c.failure);
  }
  ASSERT_TRUE(host->db.execute("ALTER TABLE scheduled_tasks_away RENAME TO scheduled_tasks"));
  EXPECT_EQ(capture_failure(only({"automation", "skills"})), "SKILL_INVALID: skill packages cannot contain symbolic links");
  std::filesystem::remove(skills + "p-8/link.md");
  // Once the table and the package are restored, the result equals the first one, so the failed
  // captures left nothing behind.
  EXPECT_EQ(capture(only({"automation", "skills"})).manifest.entities, expected);
}

TEST_F(CaptureTest, AnItemGoneBetweenListingAndReadingEndsTheCapture) {
  // The listing reads a skill's document; what it reads next is the package file, and by
  // then the skill's folder is gone.
  const std::string skill = home + "/.agents/skills/pkg";
  write(skill + "/SKILL.md", "---\nname: Pkg\n---\nPackaged.\n");
  write(skill + "/notes.txt", "n");
  ASSERT_TRUE(subagents::create_subagent(
      host->capabilities, input<records::UserSubagentInput>(R"({"name":"Helper","description":"d","body":"B."})")));
  // The helper is the only subagent, so the first listed entry is its file.
  const std::string subagent = (*subagents::list_subagents(host->capabilities))[0].path;
  struct Case {
    std::string domain, gone, failure;
  } cases[] = {{"skills", skill, "skill disappeared while capturing"},
               {"subagents", subagent, "subagent disappeared while capturing"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domain);
    fs::FaultyFilesystem faulty;
    // The first read is the listing's and the second is the capture's own. Removing the item right
    // before the second read hits the gap between them every time, without any timing involved.
    faulty.before(fs::Op::Read, 2, [&] { std::filesystem::remove_all(c.gone); });  // after the listing read it
    // The capture is called directly here because this test has to pass in its own filesystem.
    auto got = capture_local_snapshot(*host, key, only({c.domain}), false, {}, {}, faulty);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, c.failure);
    EXPECT_TRUE(capture(only({c.domain})).manifest.entities.empty());  // the next capture goes through
  }
}

TEST_F(CaptureTest, ProjectItemsTravelByLogicalId) {
  const std::string folder = dir / "work";
  std::filesystem::create_directories(folder);
  ASSERT_TRUE(db::repositories::create_project(host->db, folder, true));
  write(folder + "/AGENTS.md", "Project rules.\n");
  write(folder + "/.agents/skills/lint.md", "---\nname: Lint\n---\nRun the linter.\n");
  ASSERT_TRUE(mcp_servers::upsert_server(
      host->capabilities.mcp,
      input<records::McpServerInput>(
          (R"({"id":"db","label":"DB","transport":"stdio","command":"db","level":"project","projectPath":")" + folder +
           R"(","env":{"TOKEN":"t"}})").c_str())));
  auto task = scheduled::create_task(host->db, json{{"title", "Nightly"}, {"prompt", "p"}, {"workspacePath", folder}});
  ASSERT_TRUE(task) << task.error().message;
  // An empty list is stored on purpose, to tell a project with a memory record apart from one that
  // has none.
  ASSERT_TRUE(db::repositories::set_project_memory_entries(host->db, folder, json::array()));

  auto c = capture();
  // The capture itself creates the project's logical id and stores it here. The test reads it
  // back, since the ids of all the project's entities are built on it.
  auto stored = db::repositories::kv_get(host->db, "configSyncIdentities", "projects");
  ASSERT_TRUE(stored && *stored);
  ASSERT_EQ((**stored).size(), 1u);
  const std::string logical = (**stored).begin().value().get<std::string>();
  EXPECT_TRUE(logical.starts_with("project:")) << logical;

  const auto* instructions = find(c, "instructions:project:" + logical);
  ASSERT_TRUE(instructions) << records::to_json_text(json(ids(c)));
  EXPECT_TRUE(instructions->mappingRequired && instructions->requiresApproval);
  EXPECT_EQ(instructions->payload,
            (json{{"scope", "project"}, {"projectLogicalId", logical}, {"content", "Project rules.\n"}}));

  // Project items put the logical id where global ones have "global", so two projects can each
  // have a server called "db" without their entities clashing.
  const auto* server = find(c, "mcp:project:" + domains::derive_logical_id("id", logical + ":db"));
  ASSERT_TRUE(server);
  EXPECT_TRUE(server->mappingRequired && server->secretBearing);
  EXPECT_EQ(server->payload["projectLogicalId"], logical);
  // The variable's name travels and its value "t" does not, because this capture leaves secrets
  // out.
  EXPECT_EQ(server->payload["envKeys"], json{"TOKEN"});
  EXPECT_FALSE(server->payload.contains("projectPath"));

  const auto* skill = find(c, "skill:" + domains::derive_logical_id("skill", logical + ":lint"));
  ASSERT_TRUE(skill) << records::to_json_text(json(ids(c)));
  EXPECT_TRUE(skill->mappingRequired);
  EXPECT_EQ(skill->payload["projectLogicalId"], logical);
  EXPECT_FALSE(skill->payload.contains("projectPath"));

  // A task keeps its own id in the entity id. Its folder is replaced in the payload by the
  // project's logical id, since paths differ between devices.
  const auto* scheduled = find(c, "automation:" + task->id);
  ASSERT_TRUE(scheduled);
  EXPECT_EQ(scheduled->payload["workspaceProjectLogicalId"], logical);
  for (auto gone : {"workspacePath", "enabled", "createdAt", "updatedAt", "lastRunAt", "nextRunAt"})
    EXPECT_FALSE(scheduled->payload.contains(gone)) << gone;

  // Blank memory with an (empty) list of entries still travels.
  const auto* memory = find(c, "memory:" + logical);
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->payload["memory"]["entries"], json::array());

  // Local run state never moves a digest; the id is kept from the first capture on.
  ASSERT_TRUE(host->db.execute("UPDATE scheduled_tasks SET enabled = 0, last_run_at = 5, next_run_at = 9"));
  auto again = capture();
  EXPECT_EQ(find(again, "automation:" + task->id)->digest, scheduled->digest);
  // Equal entities also show that the second capture reused the stored logical id: a new one would
  // have changed the ids of the project's items.
  EXPECT_EQ(again.manifest.entities, c.manifest.entities);
  EXPECT_EQ(**db::repositories::kv_get(host->db, "configSyncIdentities", "projects"), **stored);
}

TEST_F(CaptureTest, GroupsAndTheirMemory) {
  const std::string a = dir / "a", b = dir / "b";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  auto group = db::project_groups::create_project_group(host->db, "Pair", {a, b});
  ASSERT_TRUE(group) << group.error().message;
  ASSERT_TRUE(db::project_groups::set_project_group_instructions(host->db, group->id, "Shared rules."));
  ASSERT_TRUE(db::project_groups::set_project_group_memory(
      host->db, group->id, json::array({{{"id", "m"}, {"title", "T"}, {"content", "C"}}})));

  auto c = capture(only({"instructions", "memory"}));
  // This is called after the capture and must return the id the capture already gave the group,
  // otherwise the lookups below find nothing.
  const auto logical = domains::ensure_group_identities(host->db, *group);
  ASSERT_TRUE(logical);
  // The group's instructions are filed under its own id, its memory under the logical one.
  const auto* instructions = find(c, "project-group:" + group->id);
  ASSERT_TRUE(instructions) << records::to_json_text(json(ids(c)));
  EXPECT_EQ(instructions->payload, (json{{"projectGroupLogicalId", *logical},
                                         {"projectGroupName", "Pair"},
                                         {"content", "Shared rules."}}));
  // A group's instructions need no approval, unlike those read from an instruction file.
  EXPECT_FALSE(instructions->requiresApproval);
  const auto* memory = find(c, "memory:" + *logical);
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->label, "Pair");
  EXPECT_EQ(memory->payload["memory"]["entries"][0]["id"], "m");

  // A store that fails in the last domain fails the whole capture.
  ASSERT_TRUE(host->db.execute("INSERT INTO kv (ns, key, value_json, updated_at) VALUES "
                               "('projectGroups', 'broken', '{', 0)"));
  EXPECT_FALSE(capture_failure(only({"application", "memory"})).empty());
}

}  // namespace
}  // namespace host::config_sync::domains_capture::test
