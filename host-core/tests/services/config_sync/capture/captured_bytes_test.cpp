// What a capture of a fixed installation hands on, byte for byte: the manifest's text (without
// its revision id and time) and every resource's id and content. Other devices compare these
// digests and ids, so a change to how capture reads, hashes or encodes must leave them alone.
#include "fixture.hpp"

#include "services/config_sync/crypto/primitives.hpp"
#include "stores/db/kv.hpp"
#include "stores/db/projects.hpp"
#include "domain/mcp_servers/mcp_servers.hpp"
#include "domain/scheduled/store.hpp"
#include "domain/subagents/subagents.hpp"
#include "domain/user_skills/user_skills.hpp"

namespace host::config_sync::domains_capture::test {
namespace {

// A literal that does not decode is reported with its text, and the test goes on with a default
// value.
template <typename T>
T input(const char* text) {
  auto v = records::decode_value<T>(json::parse(text));
  EXPECT_TRUE(v.has_value()) << text << ": " << (v ? "" : v.error());
  return v.value_or(T{});
}

// The manifest with its per-capture members blanked, then each resource as id, length, bytes.
std::string handed_on(records::RevisionContent c) {
  c.manifest.revisionId.clear();
  c.manifest.createdAt.clear();
  std::string out = records::to_json_text(records::encode(c.manifest));
  // Each length marks where the content ends, so contents that hold newlines or zero bytes cannot
  // blur the border between two resources.
  for (const auto& [id, bytes] : c.resources)
    out += "\n" + id + " " + std::to_string(bytes.size()) + " " + std::string(bytes.begin(), bytes.end());
  return out;
}

TEST_F(CaptureTest, AFixedInstallationCapturesToTheSameBytes) {
  const std::string project = dir / "work";
  std::filesystem::create_directories(project);
  auto project_id = db::repositories::create_project(host->db, project, true);
  ASSERT_TRUE(project_id);
  // The project's logical id is fixed before the capture, stored under the project's row id.
  // Without it the capture would make one itself, and every id and digest built on it could differ
  // between runs.
  ASSERT_TRUE(db::repositories::kv_put(host->db, "configSyncIdentities", "projects",
                                       json{{std::to_string(*project_id), "project:pinned"}}));
  // 1.25 has an exact binary form, so its text does not hang on rounding.
  ASSERT_TRUE(db::repositories::put_app_document(host->db, "app", json{{"theme", "dark"}, {"fontScale", 1.25},
                                                                       {"windowBounds", {1, 2}}}));
  write(global_instructions(), "Answer briefly.\n\n");
  write(project + "/AGENTS.md", "Run the tests first.\n");

  ASSERT_TRUE(user_skills::create_skill(
      host->capabilities,
      input<records::UserSkillInput>(R"({"name":"Notes","description":"Keeps notes","body":"Write it down.\n\nTwice.",)"
                                     R"("group":"Daily","enabled":false})")));
  ASSERT_TRUE(user_skills::create_skill(host->capabilities,
                                        input<records::UserSkillInput>(R"({"name":"Echo","body":"Same body."})")));
  const std::string pkg = home + "/.agents/skills/pkg";
  // One document gathers the awkward cases: a byte order mark, letters beyond ASCII in the name, a
  // folded description, and a body that starts with a blank line and indentation.
  write(pkg + "/SKILL.md", "\xEF\xBB\xBF---\nname: Pkg \xC3\xA9t\xC3\xA9\ndescription: >\n  folded\n  text\n---\n\n  Packaged.\n");
  write(pkg + "/b.txt", "two");
  write(pkg + "/a/c.txt", "one");
  // The length is given because the content starts with a zero byte, at which a plain literal
  // would end.
  write(pkg + "/z.bin", std::string("\0\xff\x01", 3));
  ASSERT_TRUE(subagents::create_subagent(
      host->capabilities,
      input<records::UserSubagentInput>(R"({"name":"Reviewer","description":"d","body":"Same body."})")));
  ASSERT_TRUE(mcp_servers::upsert_server(
      host->capabilities.mcp,
      input<records::McpServerInput>(R"({"id":"web","label":"Web","transport":"http","url":"https://m.test",)"
                                     R"("headers":{"X-Key":"v1"}})")));
  std::vector<json> tasks;
  for (int i = 0; i < 3; ++i) {
    // The quotes in the prompt bring JSON escaping into the compared text.
    json t{{"id", "task-" + std::to_string(i)}, {"title", "Task " + std::to_string(i)}, {"prompt", "Sum up \"today\""},
           {"cadence", "daily"}, {"schedule", {{"hour", 9}, {"minute", 30}}}};
    if (i == 1) t["workspacePath"] = project;
    tasks.push_back(std::move(t));
  }
  ASSERT_TRUE(scheduled::import_tasks(host->db, tasks));

  const std::map<std::string, json> intents{{"remote", {{"name", "Remote"}, {"version", "2"}}}};
  // Resource ids depend on the key, so it has to be fixed before the capture.
  key.fill(7);
  // The empty map selects every domain but not "credentials", so even with secrets included the
  // header's name travels and its value does not.
  const std::string text = handed_on(capture({}, true, intents));
  // The whole text is printed on failure, because two differing digests would not show what has
  // changed.
  EXPECT_EQ(crypto::sha256_hex(text), "7d60b42b26c07a15bb80928f010ef9aae3e8cd9f83c3fcaef7ec5e8dde20fdcd") << text;
}

}  // namespace
}  // namespace host::config_sync::domains_capture::test
