// The answers of the permission and runner requests, read back through the records the method
// table names for them.
#include <gtest/gtest.h>

#include "blackbox/described.hpp"
#include "blackbox/host_fixture.hpp"
#include "core/records/permission_answers.hpp"
#include "core/records/tool_answers.hpp"
#include "core/records/tool_results.hpp"

namespace host::test {
namespace {

using Json = nlohmann::json;

class AnswerRecords : public HostFixture {
 protected:
  void SetUp() override { start_host(tmp_.path()); }
};

TEST_F(AnswerRecords, PermissionAnswers) {
  const std::string session = result("session.create")["session"]["id"];
  // One decision the policy leaves to the user (null), one it gives.
  expect_described<records::PermissionEvaluation>(
      result("permissions.evaluate", {{"sessionId", session}, {"toolName", "Bash"}, {"args", {{"command", "ls"}}}}));
  expect_described<records::PermissionEvaluation>(
      result("permissions.evaluate", {{"sessionId", session}, {"toolName", "MemoryWrite"}}));
  expect_described<records::SessionGrantsAnswer>(result("permissions.listSessionGrants", {{"sessionId", session}}));
  expect_described<records::PendingPermissionsAnswer>(result("permissions.pending"));
}

TEST_F(AnswerRecords, RunnerAnswers) {
  expect_described<records::ToolAbortAnswer>(
      result("tools.workspaceAbort", {{"sessionId", "s1"}, {"toolCallId", "t1"}}));
  // A call the runner cannot serve is a failed result, not an error.
  expect_described<records::ToolCallResult>(result(
      "tools.workspaceExecute",
      {{"path", tmp_.path()}, {"sessionId", "s1"}, {"toolCallId", "t2"}, {"toolName", "Read"},
       {"args", {{"path", "missing.txt"}}}}));
}

}  // namespace
}  // namespace host::test
