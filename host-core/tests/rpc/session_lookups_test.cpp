/*
 * Checks which folder or host binding a session id leads to, and what comes back when there is
 * none. The fixture seeds one project and four sessions into a fresh host state, and the lookups
 * are called on it directly. The find_ lookups report absence as a successful but empty result,
 * while the require_ lookups turn it into an error that refusal() flattens to one comparable
 * string. The last two tests build error payloads and need no host.
 */
#include "rpc/pipeline/session_lookups.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/temp_dir.hpp"

namespace host::rpc {
namespace {

class SessionLookups : public ::testing::Test {
 protected:
  // Declared before host, so host is destroyed first, while the folder it was built on still has
  // its owner.
  test::TempDir tmp;
  std::unique_ptr<state::HostState> host;

  void SetUp() override {
    auto built = state::build_host_state(tmp.path());
    ASSERT_TRUE(built) << built.error().chain();
    host = std::move(*built);
    // Only named here, not created, so a test can tell that a lookup made it.
    host->default_workspace_dir = tmp / "home/YorlVode";
    auto& db = host->db;
    ASSERT_TRUE(db.execute("INSERT INTO projects (id, path, name, created_at, last_opened_at) VALUES (1, '/work/p', 'p', 1, 1)"));
    // The four rows cover each pairing of host-bound or local with project or no project.
    ASSERT_TRUE(db.execute(
        "INSERT INTO sessions (id, mode, created_at, updated_at, execution_kind, execution_host_key, execution_working_dir) "
        "VALUES ('remote', 'agent', 1, 1, 'host', 'hk', '/srv/work')"));
    ASSERT_TRUE(db.execute(
        "INSERT INTO sessions (id, mode, project_id, created_at, updated_at, execution_kind, execution_host_key, "
        "execution_working_dir) VALUES ('remote-project', 'agent', 1, 1, 1, 'host', 'hk', '/srv/work')"));
    ASSERT_TRUE(db.execute("INSERT INTO sessions (id, mode, created_at, updated_at) VALUES ('loose', 'agent', 1, 1)"));
    ASSERT_TRUE(db.execute("INSERT INTO sessions (id, mode, project_id, created_at, updated_at) VALUES ('local', 'agent', 1, 1, 1)"));
  }

  // An unexpected success is recorded as a failure and returns an empty string, so error() is
  // never read from a result that holds a value.
  template <typename T>
  std::string refusal(const Result<T>& r) {
    EXPECT_FALSE(r.has_value());
    if (r) return {};
    RpcError e = to_rpc_error(r.error());
    return std::to_string(e.code) + " " + e.error_code() + " " + e.message;
  }
};

TEST_F(SessionLookups, HostBoundSessionWithoutProject) {
  auto binding = require_session_execution(*host, "remote");
  // The outer check is for an error and the inner one for an empty optional; both must pass before
  // the double dereference below.
  ASSERT_TRUE(binding && *binding);
  EXPECT_EQ((*binding)->hostKey, "hk");
  EXPECT_EQ(**resolve_session_working_dir(*host, "remote"), "/srv/work");
  EXPECT_FALSE(*find_session_workspace_dir(*host, "remote"));
  EXPECT_EQ(refusal(require_plan_workspace_dir(*host, "remote")), "1015 PLAN_WORKSPACE_REQUIRED PLAN_WORKSPACE_REQUIRED");
  // A folder of blanks counts as none given, so the answer is about the missing project.
  EXPECT_EQ(refusal(require_goal_workspace_dir(*host, "remote", "  ")),
            "1025 GOAL_WORKSPACE_REQUIRED session has no project workspace");
}

TEST_F(SessionLookups, WorkspaceFolders) {
  // A remote session's plan files stay in its scratch folder here.
  auto remote = find_session_workspace_dir(*host, "remote-project");
  ASSERT_TRUE(remote && *remote);
  // The scratch folder is named after the session id; neither the project's /work/p nor the remote
  // /srv/work is used.
  EXPECT_EQ(**remote, tmp / "scratch/remote-project");
  EXPECT_TRUE(std::filesystem::is_directory(**remote));
  EXPECT_EQ(*require_plan_workspace_dir(*host, "local"), "/work/p");
  EXPECT_EQ(**resolve_session_working_dir(*host, "local"), "/work/p");

  // A local session without a project works in the default workspace folder, made on first use.
  EXPECT_FALSE(*find_session_workspace_dir(*host, "loose"));
  EXPECT_EQ(**resolve_session_working_dir(*host, "loose"), tmp / "home/YorlVode");
  EXPECT_TRUE(std::filesystem::is_directory(tmp / "home/YorlVode"));
  // With no default folder set, the same session falls back to its scratch folder.
  host->default_workspace_dir.reset();
  EXPECT_EQ(**resolve_session_working_dir(*host, "loose"), tmp / "scratch/loose");
}

TEST_F(SessionLookups, UnknownSessions) {
  EXPECT_FALSE(*find_session_execution(*host, "nobody"));
  EXPECT_EQ(refusal(require_session_execution(*host, "nobody")), "1007 SESSION_NOT_FOUND session not found");
  EXPECT_EQ(refusal(resolve_session_working_dir(*host, "nobody")), "1007 SESSION_NOT_FOUND session not found");
  // The plan lookup answers an unknown session with its own 1015 code, not the 1007 of the lookups
  // above.
  EXPECT_EQ(refusal(require_plan_workspace_dir(*host, "nobody")), "1015 PLAN_SESSION_NOT_FOUND PLAN_SESSION_NOT_FOUND");
  // A given folder is taken only when it is one of the session's own.
  EXPECT_EQ(refusal(require_goal_workspace_dir(*host, "nobody", " /given ")),
            "1025 PLAN_WORKSPACE_REQUIRED PLAN_WORKSPACE_REQUIRED");
  EXPECT_EQ(refusal(require_goal_workspace_dir(*host, "nobody", " / ")), "1007 SESSION_NOT_FOUND session not found");
}

TEST_F(SessionLookups, ForgetKeepsGoingWithoutScratch) {
  // Nothing in this test makes a scratch folder for the session, yet its snapshots must still be
  // removed.
  const auto snapshots = std::filesystem::path(tmp / "review-changes/loose");
  std::filesystem::create_directories(snapshots);
  forget_deleted_session(*host, "loose");
  EXPECT_FALSE(std::filesystem::exists(snapshots));
}

TEST(CommandShellChanged, NoEffectiveShell) {
  // The duration is the difference of the two times: 1250 - 1000 = 250.
  auto result = make_command_shell_changed_error({"call-1", "bash", "posix", std::nullopt, std::nullopt, 1000}, 1250);
  EXPECT_EQ(result["content"]["error"], "command shell changed: expected 'bash', current effective shell is 'none'");
  EXPECT_EQ(result["content"]["commandShellId"], "none");
  EXPECT_EQ(result["content"]["expectedCommandShellDialect"], "posix");
  // A missing shell id is written as "none", but a missing dialect leaves its key out.
  EXPECT_FALSE(result["content"].contains("commandShellDialect"));
  EXPECT_FALSE(result.contains("commandShellId"));
  EXPECT_EQ(result["durationMs"], 250);
  EXPECT_EQ(result["errorCode"], "COMMAND_SHELL_CHANGED");
}

TEST(MemoryFailure, CarriesEveryCause) {
  Error e("read memory");
  e = std::move(e).context("open failed");
  RpcError out = memory_rpc::failure_error(e, "USER_MEMORY_READ_FAILED");
  EXPECT_EQ(out.code, 1000);
  // Context added later comes first in the message, ahead of the original cause.
  EXPECT_EQ(out.message, "open failed: read memory");
  EXPECT_EQ(out.error_code(), "USER_MEMORY_READ_FAILED");
}

}  // namespace
}  // namespace host::rpc
