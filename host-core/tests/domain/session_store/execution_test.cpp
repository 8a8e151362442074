/*
 * Checks how a session's place of execution is decided, stored and written out. A project group id
 * and a host key go through validate_host_task, which answers a host execution or a refusal text;
 * the session row's columns are read back by execution_from_columns and load_session_execution,
 * and a serializer gives the JSON form.
 */
#include <filesystem>

#include "stores/db/project_groups/project_groups.hpp"
#include "fixture.hpp"
#include "domain/sessions/execution.hpp"

namespace host::sessions::test {
namespace {

class Execution : public StoreTest {};

TEST_F(Execution, HostTaskNeedsARemoteGroupThatBindsTheHost) {
  namespace groups = db::project_groups;
  const std::string folder = dir.path();
  auto remote = groups::create_remote_local_group(conn, "R", {folder});
  ASSERT_TRUE(remote) << remote.error().message;
  ASSERT_TRUE(groups::add_remote_host(conn, remote->id, {"box1", "/srv/work", {}, {}}));
  ASSERT_TRUE(groups::add_remote_host(conn, remote->id, {"box3", "", "project-7", {}}));
  std::filesystem::create_directories(folder + "/sub");
  auto local = groups::create_project_group(conn, "L", {folder + "/sub"});
  ASSERT_TRUE(local) << local.error().message;

  // Both arguments carry blanks and still match. The working directory in the result comes from
  // the group's binding for box1, not from the caller.
  auto bound = validate_host_task(conn, "  " + remote->id + " ", "  box1 ");
  ASSERT_TRUE(bound) << bound.error().message;
  EXPECT_EQ(*bound, SessionExecution::host("box1", "/srv/work"));

  struct Case {
    std::optional<std::string> group;
    std::string key, error;
  };
  // A missing and a blank group id share one message. The local group is asked for box1, a key
  // that is bound elsewhere, so the refusal comes from the group's kind. box3 is bound, but with
  // an empty directory.
  const Case cases[] = {
      {std::nullopt, "box1", "projectGroupId is required for a host task"},
      {"   ", "box1", "projectGroupId is required for a host task"},
      {"no-such-group", "box1", "project group not found"},
      {local->id, "box1", "host tasks require a remote project"},
      {remote->id, "box2", "host is not bound to this project"},
      {remote->id, "box3", "host binding has no working directory"},
  };
  for (const auto& c : cases) {
    auto got = validate_host_task(conn, c.group, c.key);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST_F(Execution, ColumnsReadAsHostOnlyWhenComplete) {
  struct Case {
    std::optional<std::string> kind, key, dir;
    bool host;
  };
  // The kind is matched exactly, so "Host" reads as not host, and a blank directory counts as a
  // missing one.
  const Case cases[] = {{"host", "k", "/w", true},      {"host", "k", " ", false}, {"host", std::nullopt, "/w", false},
                        {"Host", "k", "/w", false},     {"local", "k", "/w", false}, {std::nullopt, "k", "/w", false}};
  for (const auto& c : cases)
    EXPECT_EQ(execution_from_columns(c.kind, c.key, c.dir).kind == SessionExecution::Kind::host, c.host);
  add_session("h", ", execution_kind, execution_host_key, execution_working_dir", ", 'host', 'k', '/w'");
  EXPECT_EQ(*load_session_execution(conn, "h"), SessionExecution::host("k", "/w"));
  // An id without a row answers local, not an error.
  EXPECT_EQ(*load_session_execution(conn, "missing"), SessionExecution::local());
  EXPECT_EQ(serialize_session_execution(SessionExecution::host("k", "/w")),
            (nlohmann::json{{"kind", "host"}, {"hostKey", "k"}, {"workingDir", "/w"}}));
  EXPECT_TRUE(serialize_session_execution(std::nullopt).is_null());
}

}  // namespace
}  // namespace host::sessions::test
