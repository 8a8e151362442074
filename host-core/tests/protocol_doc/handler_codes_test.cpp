// What the reference says of a handler is what the host answers: each refusal provoked below
// has a code and errorCode the method table lists for that method, and each answer below has
// the members of the result record the table names for it.
#include <set>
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
      {"sideChat.register", {{"sideChatId", "a"}, {"ownerSessionId", "a"}, {"anchorMessageId", "m"}}},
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
      {"scheduled.update", {{"id", "nosuch"}, {"prompt", "x"}}},
      {"scheduled.create", {{"schedule", 5}}},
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
      {"skillEvolution.bind", {{"id", "x"}, {"evolutionSessionId", "s"}}},
      {"skillEvolution.recordWrite", {{"id", "x"}, {"writtenFileHash", "h"}}},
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

struct Success {
  std::string method;
  Json params;
  bool open = false;  // the answer also carries members the shell stored, beside the record's
};

TEST_F(HandlerCodes, EachAnswerHasTheMembersOfItsResultRecord) {
  start_host(tmp_.path() + "/data");
  const Json created = result("session.create", Json::object());
  const std::string session_id = created["session"].value("id", "");
  ASSERT_FALSE(session_id.empty()) << created.dump();
  const std::vector<Success> cases = {
      {"tools.list", Json::object()},
      {"tools.abort", {{"sessionId", session_id}, {"toolCallId", "t"}}},
      {"secrets.set", {{"secretRef", "r"}, {"value", "v"}}},
      {"secrets.has", {{"secretRef", "r"}}},
      {"secrets.getForRuntime", {{"secretRef", "r"}}},
      {"settings.get", Json::object(), true},
      {"recap.preferences.update", {{"enabled", false}}},
      {"recap.preferences.get", Json::object()},
      {"recap.record.get", {{"sessionId", session_id}}},
      {"session.list", Json::object()},
      {"session.get", {{"id", session_id}}},
      {"session.get", {{"id", "nosuch"}}},
      {"session.getScratchPath", {{"sessionId", session_id}}},
      {"session.queueList", Json::object()},
      {"session.turnStates", {{"turnId", "t"}}},
      {"todos.get", {{"sessionId", session_id}}},
      {"search.sessions", {{"query", "x"}}},
      {"search.query", {{"query", "x"}}},
      {"artifacts.list", Json::object()},
      {"sideChat.listOpen", Json::object()},
      {"scheduled.list", Json::object()},
      {"scheduled.due", Json::object()},
      {"scheduled.stop", {{"id", "nosuch"}}},
      {"skills.list", Json::object()},
      {"skillEvolution.ingest", {{"sourceSessionId", session_id}, {"attemptId", "a"}}},
      {"skillEvolution.maintain", Json::object()},
      {"skillEvolution.recover", Json::object()},
      {"workspace.get", Json::object()},
      {"projects.list", Json::object()},
      {"project.groups.list", Json::object()},
  };
  const rpc::MethodTable table = methods::build_method_table();
  for (const Success& c : cases) {
    const Json answer = result(c.method, c.params);
    ASSERT_TRUE(answer.is_object()) << c.method << " " << answer.dump();
    const rpc::MethodEntry* entry = table.find(c.method);
    ASSERT_NE(entry, nullptr) << c.method;
    ASSERT_NE(entry->result_doc, nullptr) << c.method << " names no result record";
    rpc::RecordDocs docs;
    const std::string name = entry->result_doc(docs);
    ASSERT_TRUE(docs.by_name.contains(name)) << c.method << ": " << name;
    std::set<std::string> described;
    for (const auto& f : docs.by_name[name].fields) {
      described.insert(f.name);
      if (f.presence == records::Presence::required)
        EXPECT_TRUE(answer.contains(f.name)) << c.method << " lacks " << f.name << " of " << name << ": " << answer.dump();
    }
    if (c.open) continue;
    for (const auto& [member, value] : answer.items())
      EXPECT_TRUE(described.contains(member)) << c.method << " answers " << member << ", which " << name << " lacks";
  }
}

}  // namespace
}  // namespace host::test
