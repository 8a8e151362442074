// The codes the reference lists for a handler are the codes the host answers: each request
// below provokes a refusal of the handler's own, and the refusal's code and errorCode must be
// among those the method table names for that method.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/host_fixture.hpp"
#include "methods/methods.hpp"
#include "rpc/transport/errors.hpp"

namespace host::test {
namespace {

using Json = nlohmann::json;

struct Refusal {
  const char* method;
  Json params;
};

// The code and errorCode of one listed code; a family that reads its word from the message
// is given a message that begins with the word.
std::pair<std::int64_t, std::string> listed(const rpc::AnsweredCode& c) {
  const rpc::RpcError e = rpc::to_rpc_error(Error(c.code, std::string(c.word) + ": "));
  return {e.code, c.word.empty() ? e.error_code() : std::string(c.word)};
}

class HandlerCodes : public HostFixture {};

TEST_F(HandlerCodes, EachRefusalIsListedForItsMethod) {
  start_host(tmp_.path() + "/data");
  const std::vector<Refusal> cases = {
      {"session.get", {{"id", "a/b"}}},
      {"session.get", {{"id", "abc"}, {"messageLimit", 0}}},
      {"session.getScratchPath", {{"sessionId", "../x"}}},
      {"session.create", {{"inheritPermissionFromSessionId", "nosuch"}}},
      {"session.rename", {{"id", "x"}, {"title", "  "}}},
      {"session.configure", {{"id", "nosuch"}, {"mode", "agent"}}},
      {"session.moveProject", {{"sessionId", "nosuch"}, {"projectPath", "/tmp"}}},
      {"session.beginTurn", {{"sessionId", "nosuch"}}},
      {"session.configure", {{"id", "nosuch"}, {"mode", "nonsense"}}},
      {"session.queuePush",
       {{"sessionId", "nosuch"}, {"principal", "p"}, {"inputHash", "h"}, {"content", "c"}, {"permissionMode", "default"}}},
      {"session.queuePrioritize", {{"id", "nosuch"}}},
      {"session.queueReorder", {{"id", "nosuch"}, {"direction", "sideways"}}},
      {"session.changeSetPreview", {{"sessionId", "nosuch"}, {"turnId", "t"}}},
      {"sideChat.touch", {{"sideChatId", "x"}, {"ownerSessionId", "y"}}},
      {"sideChat.get", {{"sideChatId", ".."}}},
      {"todos.get", {{"sessionId", "native-kiv:x"}}},
      {"todos.get", {{"sessionId", "abc"}}},
      {"search.context", Json::object()},
      {"search.sessions", {{"query", std::string(501, 'q')}}},
      {"recap.preferences.update", {{"enabled", 1}}},
      {"recap.preferences.update", Json::object()},
      {"recap.record.save", {{"sessionId", "s"}, {"record", {{"text", " "}}}}},
      {"settings.set", {{"defaultCommandShell", "nope"}}},
      {"scheduled.run", {{"id", "nosuch"}}},
      {"scheduled.listRuns", {{"latestPerTask", true}, {"taskId", "t"}}},
      {"scheduled.nope", Json::object()},
      {"skills.list", {{"level", "bogus"}}},
      {"skills.active", {{"projectPath", " "}}},
      {"skills.create", {{"skill", {{"name", ""}}}}},
      {"skills.transfer", {{"id", "x"}, {"from", {{"level", "global"}}}, {"to", {{"level", "project"}, {"projectPath", "/tmp"}}}}},
      {"skills.read", {{"id", "x"}, {"level", "project"}}},
      {"skills.remove", {{"id", "x"}, {"level", "project"}}},
      {"skills.remove", {{"id", "x"}, {"level", "bogus"}}},
      {"skills.update", {{"id", "x"}, {"skill", {{"level", "bogus"}}}}},
      {"skills.setBuiltinEnabled", {{"id", "bad"}, {"enabled", true}}},
      {"skills.nope", Json::object()},
      {"skillEvolution.visible", {{"sessionIds", {"a\tb"}}}},
      {"skillEvolution.claim", {{"id", "nosuch"}}},
      {"skillEvolution.nope", Json::object()},
      {"projects.remove", {{"path", "   "}}},
      {"workspace.set", {{"path", "/tmp"}, {"groupId", "nosuch"}}},
      {"project.memory.set", {{"path", "/tmp"}}},
  };
  const rpc::MethodTable table = methods::build_method_table();
  for (const Refusal& c : cases) {
    const Json answer = call(c.method, c.params);
    ASSERT_TRUE(answer.contains("error")) << c.method << " " << answer.dump();
    const std::int64_t code = answer["error"]["code"].get<std::int64_t>();
    const std::string word = answer["error"]["data"].value("errorCode", "");
    const rpc::MethodEntry* entry = table.find(c.method);
    ASSERT_NE(entry, nullptr) << c.method;
    ASSERT_TRUE(entry->handler_codes.has_value()) << c.method << " lists no codes";
    bool found = false;
    for (const auto& listed_code : *entry->handler_codes) found = found || listed(listed_code) == std::pair{code, word};
    EXPECT_TRUE(found) << c.method << " answered " << code << " " << word << ", which its entry does not list";
  }
}

}  // namespace
}  // namespace host::test
