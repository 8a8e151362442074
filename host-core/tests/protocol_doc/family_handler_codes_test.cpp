// The codes the reference lists for the app, import, capability, market, goal, terminal,
// history, collaboration and configuration sync handlers are codes those handlers answer: each
// request below provokes a refusal of the handler's own on a fresh data folder, and the
// refusal's code and errorCode must be among those the method table names for that method.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/host_fixture.hpp"
#include "methods/methods.hpp"
#include "rpc/transport/errors.hpp"

namespace host::test {
namespace {

using Json = nlohmann::json;

// One request meant to be refused. The type and `listed` sit in an unnamed namespace, so the same
// names in another test source do not clash at link time.
struct Refusal {
  const char* method;
  Json params;
};

// The code and errorCode of one listed code; a family that reads its word from the message
// is given a message that begins with the word.
std::pair<std::int64_t, std::string> listed(const rpc::AnsweredCode& c) {
  // The message has the form "WORD: ", so a conversion that looks at the start of the message
  // finds the word there. With an empty word it is just ": ".
  const rpc::RpcError e = rpc::to_rpc_error(Error(c.code, std::string(c.word) + ": "));
  // A listed word is taken as it stands; without one, the errorCode is whatever the conversion
  // derives from the code.
  return {e.code, c.word.empty() ? e.error_code() : std::string(c.word)};
}

// Adds nothing to the host fixture and exists to give the suite its own name.
class FamilyHandlerCodes : public HostFixture {};

// Sends the requests one after another to a single host, then compares each refusal with the table
// entry of the same method. A new refusal in a handler needs both a row here and a code in its
// entry.
TEST_F(FamilyHandlerCodes, EachRefusalIsListedForItsMethod) {
  start_host(tmp_.path() + "/data");
  // A method appears several times when it can refuse for different reasons, as `goals.edit` does
  // with three sets of params. Empty params are written `Json::object()` because a
  // default-constructed `Json` is null, not an empty object.
  const std::vector<Refusal> cases = {
      // A second handshake with another version.
      {"app.handshake", {{"protocolVersion", 10}}},
      {"agents.create", {{"name", "x"}, {"description", ""}}},
      {"agents.setBuiltinEnabled", {{"id", "!!!"}, {"enabled", true}}},
      {"agents.setScope", {{"id", "x"}, {"scope", 5}}},
      {"mcp.list", {{"level", "Project"}}},
      {"mcp.active", {{"projectPath", "  "}}},
      {"mcp.upsert", {{"id", "a"}, {"label", "A"}, {"transport", "stdio"}, {"command", "x"}, {"timeoutSeconds", 0}}},
      {"mcp.upsert", {{"id", "a"}, {"label", "A"}, {"level", "project"}, {"transport", "stdio"}, {"command", "x"}}},
      {"mcp.transfer",
       {{"id", "nope"}, {"from", {{"level", "global"}}}, {"to", {{"level", "project"}, {"projectPath", "/tmp"}}}}},
      {"mcp.remove", {{"id", "x"}, {"level", "project"}}},
      {"mcp.setEnabled", {{"id", "x"}, {"level", "nope"}}},
      {"mcp.setScope", {{"id", "x"}, {"scope", 5}}},
      {"agentImport.job.status", {{"jobId", "j"}, {"status", "bogus"}}},
      {"agentImport.job.status", {{"jobId", "j"}, {"status", "running"}}},
      {"agentImport.job.begin", {{"sourceId", ""}, {"adapterVersion", "1"}, {"scanToken", "t"}, {"conflictPolicy", "skip"}}},
      {"agentImport.job.begin",
       {{"sourceId", "s"}, {"adapterVersion", "1"}, {"scanToken", "t"}, {"conflictPolicy", "skip"}, {"totalItems", 100000000}}},
      {"agentImport.job.finish", {{"jobId", "nope"}, {"status", "completed"}}},
      {"agentImport.job.item", {{"jobId", "j"}, {"itemKey", ""}, {"unit", "sessions"}, {"status", "done"}}},
      {"userMemory.importUndo", {{"relativePath", "../x"}, {"sha256", "a"}}},
      {"userMemory.import", {{"documents", Json::array({{{"scope", "nope"}, {"name", "n"}, {"content", "c"}}})}}},
      {"market.getDetail", {{"id", "zz"}}},
      {"goals.control", {{"sessionId", "s"}, {"action", "stop"}}},
      {"goals.control", {{"sessionId", "s"}, {"action", "pause"}}},
      {"goals.edit", {{"sessionId", "s"}, {"contract", "x"}}},
      {"goals.edit", {{"sessionId", "s"}, {"contract", "x"}, {"workspaceRoot", "/nonexistent"}}},
      {"goals.edit", {{"sessionId", "s"}, {"contract", "x"}, {"title", std::string(201, 'x')}}},
      {"goals.nope", Json::object()},
      {"terminal.input", {{"terminalId", "t"}, {"data", "eA=="}}},
      {"terminal.input", {{"terminalId", "t"}, {"data", "!"}}},
      {"terminal.resize", {{"terminalId", "t"}}},
      {"terminal.close", Json::object()},
      {"terminal.closeSession", Json::object()},
      {"terminal.open", Json::object()},
      {"terminal.openRemote", {{"sessionId", "s"}, {"program", "bash"}}},
      {"terminal.nope", Json::object()},
      {"session.fork", {{"sessionId", ""}}},
      {"session.inflight", {{"sessionId", ""}}},
      {"session.saveRevision", {{"sessionId", ""}, {"rootUserId", "u"}, {"messages", Json::array()}}},
      {"session.truncateFrom", {{"sessionId", ""}, {"truncateBefore", 0}}},
      {"session.import",
       {{"session",
         {{"id", "../x"}, {"title", "t"}, {"mode", "agent"}, {"createdAt", "2024-01-01T00:00:00Z"},
          {"updatedAt", "2024-01-01T00:00:00Z"}}},
        {"messages", Json::array()}}},
      {"session.recordUsage", {{"sessionId", "s"}, {"turnId", "t"}, {"usage", Json::object()}}},
      {"session.collaboration.send", {{"sessionId", "a"}}},
      {"session.collaboration.send", {{"sessionId", "a"}, {"kind", "poke"}}},
      {"session.collaboration.status", {{"sessionId", "nope"}}},
      {"session.collaboration.spawn",
       {{"sourceSessionId", "a"}, {"pluginId", "p"}, {"idempotencyKey", "k"}, {"content", "c"}}},
      {"session.collaboration.cancel", {{"sessionId", "nope"}}},
      {"session.collaboration.result", {{"sessionId", "nope"}}},
      {"session.collaboration.message", Json::object()},
      {"session.collaboration.fail", {{"messageId", "m"}}},
      {"session.collaboration.settle", Json::object()},
      {"session.collaboration.nope", Json::object()},
      {"configSync.pause", Json::object()},
      {"configSync.listHistory", Json::object()},
      {"configSync.unlock", Json::object()},
      {"configSync.configure", Json::object()},
      {"configSync.approve", Json::object()},
      {"configSync.reject", Json::object()},
      {"configSync.mapProject", Json::object()},
      {"configSync.syncNow", Json::object()},
      {"configSync.test", Json::object()},
      {"configSync.changePassword", Json::object()},
      {"configSync.restore", Json::object()},
      {"configSync.nope", Json::object()},
  };
  const rpc::MethodTable table = methods::build_method_table();
  for (const Refusal& c : cases) {
    const Json answer = call(c.method, c.params);
    // This has to be fatal: indexing a const `Json` with a key it lacks is undefined, and the next
    // lines index `error`. It ends the whole test, so later rows are not tried.
    ASSERT_TRUE(answer.contains("error")) << c.method << " " << answer.dump();
    const std::int64_t code = answer["error"]["code"].get<std::int64_t>();
    // A missing errorCode reads as an empty string, which can then match only a listed code whose
    // own word comes out empty.
    const std::string word = answer["error"]["data"].value("errorCode", "");
    // Rows such as `goals.nope` and `terminal.nope` are looked up as well, so the table has to
    // return an entry with codes for those names too.
    const rpc::MethodEntry* entry = table.find(c.method);
    ASSERT_NE(entry, nullptr) << c.method;
    // An entry without any list is told apart from one whose list lacks the answer: the first
    // stops here, the second fails at the end of the loop body.
    ASSERT_TRUE(entry->handler_codes.has_value()) << c.method << " lists no codes";
    bool found = false;
    // Code and word must agree within one listed entry. If an entry lists (1, "A") and (2, "B"),
    // an answer of (1, "B") is not found, although both halves appear in the list.
    for (const auto& listed_code : *entry->handler_codes) found = found || listed(listed_code) == std::pair{code, word};
    // Not fatal, so one run reports every row whose answer is unlisted, up to the first fatal
    // failure.
    EXPECT_TRUE(found) << c.method << " answered " << code << " " << word << ", which its entry does not list";
  }
}

}  // namespace
}  // namespace host::test
