/*
 * Sends project, project memory and project group requests to a freshly started host and compares
 * the JSON answers with exact values. Each test has a data directory of its own, so the rows it
 * sees come from its own requests. Project folders are made on disk first and named by canonical
 * path, because answers are compared as strings. Successful answers go through result(), while
 * error() cuts out the error member so that a refusal can be compared as a whole object.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "blackbox/host_fixture.hpp"

namespace host::test {
namespace {

using nlohmann::json;

// One host with a fresh data directory, past its handshake.
class ProjectRequests : public HostFixture {
 protected:
  void SetUp() override { start_host(tmp_ / "data"); }

  // canonical() resolves symbolic links in the temporary path and throws for a path that does not
  // exist, so the directory has to be created first.
  std::string folder(const std::string& name) {
    std::filesystem::create_directories(tmp_ / name);
    return std::filesystem::canonical(tmp_ / name).string();
  }

  // An answer without an error yields null, so a request that wrongly succeeds fails the
  // comparison instead of throwing.
  json error(const std::string& method, const json& params) { return call(method, params).value("error", json()); }

  static json invalid(const std::string& message) {
    return {{"code", 1002}, {"message", message}, {"data", {{"errorCode", "INVALID_PARAMS"}}}};
  }
};

TEST_F(ProjectRequests, CreateFindsTheRowOfAKnownFolderWithoutOpeningIt) {
  EXPECT_EQ(result("projects.list"), (json{{"projects", json::array()}}));
  const std::string app = folder("app");
  json first = result("projects.create", {{"path", app}})["project"];
  EXPECT_EQ(first["path"], app);
  EXPECT_EQ(first["name"], "app");
  EXPECT_EQ(first["pinned"], false);
  ASSERT_TRUE(first["id"].is_number_integer());
  // The trailing slash spells the same folder as another string, so an equal record shows that
  // both spellings lead to one row.
  json again = result("projects.create", {{"path", app + "/"}})["project"];
  EXPECT_EQ(again, first);  // same id, last-opened time untouched
  EXPECT_EQ(result("projects.list"), (json{{"projects", {first}}}));
}

TEST_F(ProjectRequests, ParametersAreCheckedAndStoreRefusalsAreInvalidParams) {
  for (const char* method : {"projects.create", "projects.remove", "project.memory.get", "project.memory.set"}) {
    EXPECT_EQ(error(method, json::object()), invalid("path required")) << method;
    EXPECT_EQ(error(method, {{"path", 5}}), invalid("path required")) << method;
  }
  EXPECT_EQ(error("projects.create", {{"path", "   "}}), invalid("project path must not be blank"));
  EXPECT_EQ(error("project.memory.get", {{"path", "   "}}), invalid("project path must not be blank"));
  const std::string app = folder("app");
  EXPECT_EQ(error("project.memory.set", {{"path", app}}), invalid("content required"));
  EXPECT_EQ(error("project.memory.set", {{"path", app}, {"content", 7}}), invalid("content required"));
  // A null still counts as entries being present: it is refused for its type although the content
  // beside it is valid.
  EXPECT_EQ(error("project.memory.set", {{"path", app}, {"entries", nullptr}, {"content", "x"}}),
            invalid("project memory entries must be an array"));
}

TEST_F(ProjectRequests, MemoryKeepsAtMost32768Bytes) {
  const std::string app = folder("app");
  json empty = result("project.memory.get", {{"path", app}})["memory"];
  EXPECT_EQ(empty["content"], "");
  EXPECT_FALSE(empty.contains("entries"));

  // 32769 bytes is one over the limit and 32768 is exactly on it, which pins the limit as
  // inclusive.
  EXPECT_EQ(error("project.memory.set", {{"path", app}, {"content", std::string(32769, 'm')}}),
            invalid("project memory exceeds 32768 bytes"));
  json stored = result("project.memory.set", {{"path", app}, {"content", std::string(32768, 'm')}})["memory"];
  EXPECT_EQ(stored["content"], std::string(32768, 'm'));
  EXPECT_EQ(result("project.memory.get", {{"path", app}})["memory"], stored);
}

TEST_F(ProjectRequests, EntriesWinOverContent) {
  const std::string app = folder("app");
  json entries = json::array({{{"id", "e1"}, {"title", "Build"}, {"content", "make"}}});
  json memory = result("project.memory.set", {{"path", app}, {"entries", entries}, {"content", "ignored"}})["memory"];
  EXPECT_EQ(memory["entries"], entries);
  EXPECT_NE(memory["content"], "ignored");
  EXPECT_EQ(result("project.memory.get", {{"path", app}})["memory"], memory);
}

TEST_F(ProjectRequests, GroupsListHasStoredAndOneFolderGroups) {
  const std::string a = folder("A"), b = folder("B"), solo = folder("solo");
  json team = result("project.group.create", {{"name", "Team"}, {"folders", {a, b}}})["group"];
  // solo is a project outside Team, so two groups are expected: the stored one, and one whose only
  // root is solo.
  ASSERT_TRUE(result("projects.create", {{"path", solo}}).contains("project"));
  json groups = result("project.groups.list")["groups"];
  ASSERT_EQ(groups.size(), 2u) << groups.dump();
  json stored, single;
  // The order of the list is not relied on; the legacy flag decides which group is which.
  for (const auto& g : groups) (g["legacy"] == true ? single : stored) = g;
  EXPECT_EQ(stored, team);
  EXPECT_EQ(single["id"], "legacy:" + solo);
  EXPECT_EQ(single["name"], "solo");
  EXPECT_EQ(single["roots"], (json{{{"name", "solo"}, {"path", solo}, {"position", 0}}}));
}

}  // namespace
}  // namespace host::test
