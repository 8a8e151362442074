// MCP servers, skills and subagents written through the capability stores.
#include <filesystem>

#include "fixture.hpp"
#include "domain/mcp_servers/mcp_servers.hpp"
#include "domain/subagents/subagents.hpp"
#include "domain/user_skills/package.hpp"
#include "domain/user_skills/user_skills.hpp"

namespace host::config_sync::apply::test {
namespace {

// Copies the characters without a terminator, in the form the bundle's resources take.
std::vector<std::uint8_t> bytes(std::string_view text) { return {text.begin(), text.end()}; }

// Adds lookups that read back through the stores what an apply has written. Both unwrap the
// store's result with value(), so an empty optional means that no such entry was found.
class Capabilities : public ApplyTest {
 protected:
  // Takes the entity by value and replaces its whole id list, so one payload can be sent again
  // with different resources.
  PortableEntity with_resources(PortableEntity e, std::vector<std::string> ids) {
    e.resourceIds = std::move(ids);
    return e;
  }
  // The level is left open by default; a test that holds the same id at two levels must name the
  // one it means.
  std::optional<records::McpServer> server(const std::string& id, mcp_servers::LevelChoice level = std::nullopt,
                                           std::optional<std::string> project = std::nullopt) {
    return mcp_servers::find_server(host->capabilities.mcp, id, level, project).value();
  }
  std::optional<user_skills::SkillWithBody> skill(const std::string& id) {
    return user_skills::read_skill_document(host->capabilities, id, std::nullopt, std::nullopt).value();
  }
};

TEST_F(Capabilities, McpServersKeepSecretsHomeUnlessTheyTravel) {
  json server_payload = {{"id", "search"},  {"label", "Search"},          {"level", "global"}, {"transport", "stdio"},
                         {"command", "srv"}, {"env", {{"TOKEN", "t"}}}, {"enabled", true},   {"path", "/etc/x.json"}};
  // Without secrets the values are dropped and a server that needs them starts switched off.
  ASSERT_TRUE(apply(entity("mcp", "mcp:global:1", server_payload, true, true)));
  // The server is still created without its secrets; only its env is emptied and its enabled flag
  // turned off, although the payload says true.
  ASSERT_TRUE(server("search"));
  EXPECT_FALSE(server("search")->enabled);
  EXPECT_TRUE(server("search")->env.empty());
  config.includeSecrets = true;
  // Applying the same entity again updates the stored server, so the token arrives and the server
  // is switched on.
  ASSERT_TRUE(apply(entity("mcp", "mcp:global:1", server_payload, true, true)));
  EXPECT_TRUE(server("search")->enabled);
  EXPECT_EQ(server("search")->env.at("TOKEN"), "t");

  // A project server lands in the mapped folder; an unmapped one touches nothing.
  const std::string project = folder("proj");
  // Maps the sender's logical project id to a folder on this machine. The folder is chosen by this
  // mapping, not by the path in the payload.
  config.projectMappings = {{"project:1", project}};
  json in_project = server_payload;
  in_project["projectLogicalId"] = "project:1";
  // A path that differs from the mapped folder, to show that the payload's own path is not written
  // to.
  in_project["projectPath"] = "/somewhere/else";
  ASSERT_TRUE(apply(entity("mcp", "mcp:project:1", in_project, true, true)));
  EXPECT_TRUE(std::filesystem::exists(project + "/.agents/servers/search.json"));
  EXPECT_FALSE(std::filesystem::exists("/somewhere/else"));
  // This id has no mapping, so the apply is refused rather than falling back to projectPath.
  in_project["projectLogicalId"] = "project:2";
  EXPECT_EQ(failure(entity("mcp", "mcp:project:2", in_project, true, true)),
            "CONFIG_SYNC_MAPPING_REQUIRED: project folder is not mapped");

  // Both servers have the id "search" by now. Deleting the global one must leave the project's
  // copy in place, which is why the checks below name the level.
  ASSERT_TRUE(apply(deleted(entity("mcp", "mcp:global:1", server_payload, true, true))));
  EXPECT_FALSE(server("search", agent_capabilities::CapabilityLevel::global));
  EXPECT_TRUE(server("search", agent_capabilities::CapabilityLevel::project, project));
}

TEST_F(Capabilities, SkillsTakeTheirDocumentAndPackageFromTheResources) {
  // Resources are keyed by id. The payload points to them by these keys, and the entity must list
  // ids of its own as well.
  bundle.resources = {{"doc", bytes("Review the diff.\n")}, {"tpl", bytes("template")}, {"doc2", bytes("Look twice.\n")}};
  json payload = {{"id", "review"},
                  {"name", "review"},
                  {"level", "global"},
                  {"group", "Tools"},
                  {"bodyResourceId", "doc"},
                  {"packageFiles", {{{"path", "templates/a.md"}, {"resourceId", "tpl"}}}}};
  ASSERT_TRUE(apply(with_resources(entity("skills", "skill:1", payload, true), {"doc", "tpl"})));
  auto made = skill("review");
  ASSERT_TRUE(made);
  EXPECT_NE(made->body.find("Review the diff."), std::string::npos);
  EXPECT_EQ(made->skill.group, "Tools");
  auto package = user_skills::collect_skill_package(host->capabilities, "review",
                                                    agent_capabilities::CapabilityLevel::global, std::nullopt);
  ASSERT_TRUE(package);
  // Stops the test here if the package is empty, because front() below needs an element.
  ASSERT_EQ(package->size(), 1u);
  EXPECT_EQ(package->front().path, "templates/a.md");
  EXPECT_EQ(package->front().bytes, "template");

  // A null group clears the group.
  payload["group"] = nullptr;
  ASSERT_TRUE(apply(with_resources(entity("skills", "skill:1", payload, true), {"doc", "tpl"})));
  EXPECT_FALSE(skill("review")->skill.group);

  // Each element breaks one thing: no path, no resource id, or an id that the bundle does not
  // hold. The first two are faults of the payload (CONFIG_SYNC_INVALID), the third one of the
  // fetched content (CONFIG_SYNC_REMOTE).
  struct Case {
    json element;
    std::string error;
  } cases[] = {
      {{{"resourceId", "tpl"}}, "CONFIG_SYNC_INVALID: skill package path is missing"},
      {{{"path", "b.md"}}, "CONFIG_SYNC_INVALID: skill package resource is missing"},
      {{{"path", "b.md"}, {"resourceId", "absent"}}, "CONFIG_SYNC_REMOTE: skill package resource is missing"},
  };
  for (const auto& c : cases) {
    json bad = payload;
    // Points the body at another text, so a document updated before the package was checked would
    // show up as "Look twice." in the check below.
    bad["bodyResourceId"] = "doc2";
    bad["packageFiles"] = json::array({c.element});
    EXPECT_EQ(failure(with_resources(entity("skills", "skill:1", bad, true), {"doc2"})), c.error);
    EXPECT_NE(skill("review")->body.find("Review the diff."), std::string::npos) << "the skill is not updated";
  }
  // The payload still names "doc" as its body, but the entity lists no resource ids, and that
  // alone is refused.
  EXPECT_EQ(failure(entity("skills", "skill:1", payload, true)), "CONFIG_SYNC_INVALID: portable entity has no resource");

  // Deleting a skill whose payload has no id succeeds and does nothing to "review", which the next
  // line removes.
  ASSERT_TRUE(apply(deleted(entity("skills", "skill:9", {{"name", "no id"}}, true))));
  ASSERT_TRUE(apply(deleted(entity("skills", "skill:1", payload, true))));
  EXPECT_FALSE(skill("review"));
}

TEST_F(Capabilities, ASkillWhosePackageFailsIsPutBackAsItWas) {
  bundle.resources = {{"doc", bytes("First body.\n")}, {"doc2", bytes("Second body.\n")}, {"tpl", bytes("t")}};
  json payload = {{"id", "review"}, {"name", "review"}, {"level", "global"}, {"group", "Tools"}};
  // Without package files the skill is stored as a single document, the shape that the next step
  // depends on.
  ASSERT_TRUE(apply(with_resources(entity("skills", "skill:1", payload, true), {"doc"})));
  const std::string document = home / "agents/skills/review.md";
  // The whole file is kept, so the comparison after the failure covers the header as well as the
  // body.
  const std::string before = host::test::read_all(document);

  // A document-shaped skill cannot take package files: the update of its document is undone.
  payload["group"] = "Other";
  payload["packageFiles"] = json::array({{{"path", "../escape.md"}, {"resourceId", "tpl"}}});
  // The helper gives "(applied)" when an apply goes through, so this asks for a refusal without
  // fixing its text.
  EXPECT_NE(failure(with_resources(entity("skills", "skill:1", payload, true), {"doc2", "tpl"})), "(applied)");
  EXPECT_EQ(host::test::read_all(document), before);
  // The group was to become "Other"; the old value shows that the metadata was put back along with
  // the body.
  EXPECT_EQ(skill("review")->skill.group, "Tools");

  // A skill that the failing apply created is gone again.
  payload["id"] = "fresh";
  payload["name"] = "fresh";
  // There is no earlier document to restore here, so undoing means removing what was just created.
  EXPECT_NE(failure(with_resources(entity("skills", "skill:2", payload, true), {"doc2", "tpl"})), "(applied)");
  EXPECT_FALSE(skill("fresh"));
  EXPECT_FALSE(std::filesystem::exists(home / "escape.md"));
}

TEST_F(Capabilities, IdsFromElsewhereMeetTheStoresRules) {
  bundle.resources = {{"doc", bytes("Body.\n")}};
  // Each entity is complete apart from its id, "../x", which would climb out of the store's folder
  // if it were used as a file name.
  const struct {
    PortableEntity entity;
    std::string error;
  } cases[] = {
      {with_resources(entity("skills", "skill:x", {{"id", "../x"}, {"name", "x"}}, true), {"doc"}),
       "CONFIG_SYNC_INVALID: skill id is invalid"},
      {with_resources(entity("subagents", "subagent:x", {{"id", "../x"}, {"name", "x"}, {"description", "d"}}, true),
                      {"doc"}),
       "CONFIG_SYNC_INVALID: subagent id is invalid"},
      {entity("mcp", "mcp:global:x", {{"id", "../x"}, {"transport", "stdio"}, {"command", "c"}}, true),
       "MCP_INVALID: id must match [a-zA-Z][a-zA-Z0-9_-]{0,63}"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.entity), c.error) << c.entity.domain;
  // Not even the stores' folders exist afterwards, so the ids are refused before anything is
  // written.
  for (const char* kind : {"skills", "subagents", "servers"})
    EXPECT_FALSE(std::filesystem::exists(home / ("agents/" + std::string(kind)))) << kind;
}

TEST_F(Capabilities, SubagentsAreCreatedUpdatedAndRemoved) {
  bundle.resources = {{"body", bytes("You check spelling.\n")}};
  json payload = {{"id", "speller"}, {"name", "speller"}, {"description", "Checks spelling"}};
  // A subagent needs a resource for its body; a payload with only its metadata is refused.
  EXPECT_EQ(failure(entity("subagents", "subagent:speller", payload, true)),
            "CONFIG_SYNC_INVALID: portable entity has no resource");
  ASSERT_TRUE(apply(with_resources(entity("subagents", "subagent:speller", payload, true), {"body"})));
  auto made = subagents::read_subagent(host->capabilities, "speller").value();
  ASSERT_TRUE(made);
  EXPECT_NE(made->body.find("You check spelling."), std::string::npos);
  payload["description"] = "Checks grammar";
  // The same logical id and subagent id update the existing entry, and the body resource is sent
  // again with the new description.
  ASSERT_TRUE(apply(with_resources(entity("subagents", "subagent:speller", payload, true), {"body"})));
  EXPECT_EQ(subagents::read_subagent(host->capabilities, "speller").value()->subagent.description, "Checks grammar");

  // A deletion needs only the id: neither a description nor a resource is given.
  ASSERT_TRUE(apply(deleted(entity("subagents", "subagent:speller", {{"id", "speller"}}, true))));
  EXPECT_FALSE(subagents::read_subagent(host->capabilities, "speller").value());
}

}  // namespace
}  // namespace host::config_sync::apply::test
