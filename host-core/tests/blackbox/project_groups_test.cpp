/*
 * Checks the project.group.* requests of a running host twice over: by the JSON they answer and by
 * the rows they leave in its SQLite database. Each test gets its own host, shakes hands with it
 * and creates the groups it needs; the id from that answer then feeds the later requests. call
 * returns the whole answer and suits expected errors, result unwraps a success, and rows reads the
 * database through a second connection while the host still runs.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <regex>

#include "blackbox/host_process.hpp"

namespace host::test {
namespace {

using nlohmann::json;

// One host with a fresh data directory, past its handshake.
class ProjectGroupRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    host_ = std::make_unique<HostProcess>(HostOptions{{{"YORL_VODE_DATA_DIR", tmp_ / "data"}}, {}, {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  }

  // Creates the folder first because canonical fails on a missing path. Links in the temporary
  // path are resolved, so the string can be compared with the paths the host answers. Asking again
  // for the same name is harmless and gives the same path.
  std::string folder(const std::string& name) {
    std::filesystem::create_directories(tmp_ / name);
    return std::filesystem::canonical(tmp_ / name).string();
  }

  // Sends one request under the next id and waits for the answer to that id. A discarded params
  // value leaves the member out, while a null one is sent as null. Without an answer the test is
  // marked as failed and goes on with an empty object.
  json call(const std::string& method, const json& params) {
    json request{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}};
    if (!params.is_discarded()) request["params"] = params;
    host_->send_json(request);
    auto answer = host_->read_answer(id_);
    EXPECT_TRUE(answer.has_value()) << method;
    if (!answer) return json::object();
    EXPECT_EQ((*answer)["id"], id_);
    return *answer;
  }

  json result(const std::string& method, const json& params) {
    json answer = call(method, params);
    EXPECT_TRUE(answer.contains("result")) << method << " " << answer.dump();
    return answer.value("result", json::object());
  }

  static json invalid(const std::string& message) {
    return {{"code", 1002}, {"message", message}, {"data", {{"errorCode", "INVALID_PARAMS"}}}};
  }

  // Rows of a query on the host's database, each as its columns' texts.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    // This path must match the data directory given to the host in SetUp: opening a wrong one
    // could succeed with an empty database, and the query would then fail on its missing table.
    sqlite3* db = nullptr;
    std::vector<std::vector<std::string>> out;
    EXPECT_EQ(sqlite3_open((tmp_ / "data/kiv.sqlite").c_str(), &db), SQLITE_OK);
    auto collect = [](void* into, int n, char** values, char**) {
      auto& list = *static_cast<std::vector<std::vector<std::string>>*>(into);
      list.emplace_back();
      // SQLite passes a NULL column as a null pointer, from which a std::string must not be built.
      // Returning 0 below lets sqlite3_exec go on to the next row.
      for (int i = 0; i < n; ++i) list.back().push_back(values[i] ? values[i] : "<null>");
      return 0;
    };
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), collect, &out, nullptr), SQLITE_OK) << sql;
    sqlite3_close(db);
    return out;
  }

  TempDir tmp_;
  // Declared after tmp_, so it is destroyed first, while the directory object that the host's data
  // path comes from still exists.
  std::unique_ptr<HostProcess> host_;
  int id_ = 0;
};

TEST_F(ProjectGroupRequests, CreateAnswersTheStoredGroup) {
  const std::string a = folder("A"), b = folder("B");
  // The name is stored trimmed. The folders a and a + "/" are the same one, so three given paths
  // become two roots at positions 0 and 1, and the first of them is the primary.
  json group = result("project.group.create", {{"name", "  Team  "}, {"folders", {a, a + "/", b}}})["group"];
  const std::string id = group["id"];
  // The shape of a random UUID in lower case: the third group starts with the version digit 4, the
  // fourth with 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  // The clock value cannot be known beforehand, so it is taken from the answer; the comparison
  // below then demands that all three times of a new group are equal.
  const json time = group["createdAt"];
  EXPECT_TRUE(time.is_number_integer());
  EXPECT_EQ(group, (json{{"category", "local"},
                         {"createdAt", time},
                         {"detachedPaths", json::array()},
                         {"hosts", json::array()},
                         {"id", id},
                         {"lastOpenedAt", time},
                         {"legacy", false},
                         {"name", "Team"},
                         {"pinned", false},
                         {"primaryPath", a},
                         {"roots", {{{"name", "A"}, {"path", a}, {"position", 0}}, {{"name", "B"}, {"path", b}, {"position", 1}}}},
                         {"updatedAt", time}}));
  auto stored = rows("SELECT key, value_json FROM kv WHERE ns = 'projectGroups'");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][0], id);
  EXPECT_EQ(json::parse(stored[0][1]), group);
  EXPECT_EQ(rows("SELECT path FROM projects ORDER BY path"), (std::vector<std::vector<std::string>>{{a}, {b}}));

  EXPECT_EQ(call("project.group.create", {{"name", "x"}, {"folders", {a, tmp_ / "missing"}}})["error"],
            invalid("project group root is not a directory: " + tmp_ / "missing"));
  EXPECT_EQ(call("project.group.create", {{"name", std::string(81, 'n')}, {"folders", {a}}})["error"],
            invalid("project group name exceeds 80 characters"));
}

TEST_F(ProjectGroupRequests, MemoryIsWrittenAsAnEntriesDocumentWithinItsLimit) {
  const std::string id = result("project.group.create", {{"name", "G"}, {"folders", {folder("A")}}})["group"]["id"];
  json entries = json::array({{{"id", "build"}, {"title", "Build"}, {"content", "run tests"}}});
  json memory = result("project.group.memory.set", {{"groupId", id}, {"entries", entries}})["memory"];
  EXPECT_EQ(memory, (json{{"content", "## Build\n\nrun tests"}, {"entries", entries}, {"updatedAt", memory["updatedAt"]}}));
  auto stored = rows("SELECT value_json FROM kv WHERE ns = 'projectGroupMemory' AND key = '" + id + "'");
  ASSERT_EQ(stored.size(), 1u);
  // Compares the stored text exactly, so the order of members counts. In the raw string \n stays
  // two characters, the JSON escape. The format member is stored but does not appear in the answer
  // above.
  EXPECT_EQ(stored[0][0], R"({"content":"## Build\n\nrun tests","entries":[{"content":"run tests","id":"build","title":"Build"}],)"
                          R"("format":"entries-v1","updatedAt":)" + memory["updatedAt"].dump() + "}");
  // The entry renders as "## t", two line breaks and the content: 6 + 32763 = 32769 bytes, one
  // above the limit. The refused write must leave the earlier memory in place, which the get below
  // checks.
  json over = json::array({{{"id", "e"}, {"title", "t"}, {"content", std::string(32763, 'm')}}});
  EXPECT_EQ(call("project.group.memory.set", {{"groupId", id}, {"entries", over}})["error"],
            invalid("project memory exceeds 32768 bytes"));
  EXPECT_EQ(result("project.group.memory.get", {{"groupId", id}})["memory"], memory);

  EXPECT_EQ(result("project.group.instructions.set", {{"groupId", id}, {"content", " Be brief "}}),
            (json{{"content", " Be brief "}}));
  EXPECT_EQ(result("project.group.instructions.get", {{"groupId", id}}), (json{{"content", " Be brief "}}));
  json context = result("project.group.context", {{"path", folder("A") + "/"}})["context"];
  EXPECT_EQ(context["groupId"], id);
  EXPECT_EQ(context["instructions"], " Be brief ");
  EXPECT_EQ(context["memory"], memory);
}

TEST_F(ProjectGroupRequests, ParametersAreCheckedBeforeTheStoreAndEveryFailureIsInvalidParams) {
  const std::string a = folder("A");
  // A remote group with a valid id lets the host rows below get past the group checks and fail on
  // the host itself.
  const std::string id = result("project.group.createRemoteLocal", {{"name", "R"}, {"folders", {a}}})["group"]["id"];
  struct Row {
    std::string method;
    json params;  // discarded: no params member at all
    json expected;  // the result, or the error object
  };
  const json none = json(json::value_t::discarded);
  // This table hides the fixture's rows() within the test. Its rows also fix the order and detail
  // of the checks: a wrong name is reported before wrong folders, and missing entries get another
  // message than null ones, while a missing host is reported as null. Folders {1, null} hold no
  // string, so none is left. Deleting an unknown group is a success with removed false, but
  // reading its memory is an error.
  const Row rows[] = {
      {"project.group.", none, invalid("unsupported project group method")},
      {"project.group.list", json::object(), invalid("unsupported project group method")},
      {"project.group.memory", {{"groupId", id}}, invalid("unsupported project group method")},
      {"project.group.Create", {{"name", "x"}, {"folders", {a}}}, invalid("unsupported project group method")},
      {"project.group.create ", {{"name", "x"}, {"folders", {a}}}, invalid("unsupported project group method")},
      {"project.group.delete", nullptr, invalid("groupId required")},
      {"project.group.create", json::array({"x"}), invalid("name required")},
      {"project.group.context", "path", invalid("path required")},
      {"project.group.rename", {{"groupId", 5}, {"name", "x"}}, invalid("groupId required")},
      {"project.group.update", {{"groupId", id}, {"name", "x"}}, invalid("folders required")},
      {"project.group.create", {{"name", "x"}, {"folders", a}}, invalid("folders required")},
      {"project.group.create", {{"name", "x"}, {"folders", {1, nullptr}}},
       invalid("project group requires at least one folder")},
      {"project.group.create", {{"name", 1}, {"folders", 1}}, invalid("name required")},
      {"project.group.instructions.set", {{"groupId", id}}, invalid("content required")},
      {"project.group.memory.set", {{"groupId", id}}, invalid("entries required")},
      {"project.group.memory.set", {{"groupId", id}, {"entries", nullptr}},
       invalid("project memory entries must be an array")},
      {"project.group.addRemoteHost", {{"groupId", id}}, invalid("invalid type: null, expected struct RemoteProjectHost")},
      {"project.group.updateRemoteHost", {{"groupId", id}, {"host", {{"hostKey", "h"}, {"port", 22}}}},
       invalid("unknown field `port`, expected one of `hostKey`, `path`, `hostProjectId`, `label`")},
      {"project.group.removeRemoteHost", {{"groupId", id}}, invalid("hostKey required")},
      {"project.group.removeRemoteHost", {{"groupId", id}, {"hostKey", "h"}}, invalid("host is not linked to this project")},
      {"project.group.memory.get", {{"groupId", "nope"}}, invalid("project group not found")},
      {"project.group.delete", {{"groupId", "nope"}}, {{"removed", false}}},
      {"project.group.context", {{"path", folder("unknown")}}, {{"context", nullptr}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.method + " " + row.params.dump());
    json answer = call(row.method, row.params);
    // An expected value with a code member stands for an error object; without one it is compared
    // with the result.
    if (row.expected.contains("code")) {
      EXPECT_EQ(answer["error"], row.expected);
    } else {
      EXPECT_EQ(answer["result"], row.expected);
    }
  }
  // Non-string folders are dropped and a non-string primary counts as absent.
  const std::string b = folder("B");
  // After 7 is dropped, b comes before a in the request. The primary is still a, and b is found at
  // index 1, so the order given does not decide the order of the roots.
  json updated = result("project.group.update", {{"groupId", id}, {"name", "R2"}, {"folders", {7, b, a}}, {"primary", 3}});
  EXPECT_EQ(updated["group"]["primaryPath"], a);
  EXPECT_EQ(updated["group"]["roots"][1]["path"], b);
}

TEST_F(ProjectGroupRequests, RemoteHostsAndDeletion) {
  const std::string id = result("project.group.createRemoteLocal", {{"name", "R"}, {"folders", {folder("A")}}})["group"]["id"];
  json host{{"hostKey", "box"}, {"path", "/srv/app"}, {"label", "Box"}};
  json group = result("project.group.addRemoteHost", {{"groupId", id}, {"host", host}})["group"];
  EXPECT_EQ(group["category"], "remote");
  EXPECT_EQ(group["hosts"], json::array({host}));
  EXPECT_EQ(call("project.group.addRemoteHost", {{"groupId", id}, {"host", host}})["error"],
            invalid("host is already linked to this project"));
  // An update replaces the host entry instead of merging into it: the label is gone and the path,
  // not sent here, becomes empty.
  group = result("project.group.updateRemoteHost", {{"groupId", id}, {"host", {{"hostKey", "box"}, {"hostProjectId", "p1"}}}})["group"];
  EXPECT_EQ(group["hosts"], json::parse(R"([{"hostKey":"box","hostProjectId":"p1","path":""}])"));
  // The spaces around the key are ignored when the host is looked up.
  group = result("project.group.removeRemoteHost", {{"groupId", id}, {"hostKey", " box "}})["group"];
  EXPECT_EQ(group["hosts"], json::array());

  const std::string local = result("project.group.create", {{"name", "L"}, {"folders", {folder("L")}}})["group"]["id"];
  EXPECT_EQ(call("project.group.addRemoteHost", {{"groupId", local}, {"host", host}})["error"],
            invalid("only a remote project can link hosts"));
  EXPECT_EQ(result("project.group.delete", {{"groupId", id}}), (json{{"removed", true}}));
  // The pattern covers the groups and their memory in one query. COUNT(*) yields a row even when
  // nothing matches, so [0][0] exists and holds the text 0.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM kv WHERE ns LIKE 'projectGroup%' AND key = '" + id + "'")[0][0], "0");
  EXPECT_EQ(call("project.group.delete", {{"groupId", "legacy:" + folder("A")}})["result"], (json{{"removed", false}}));
}

}  // namespace
}  // namespace host::test
