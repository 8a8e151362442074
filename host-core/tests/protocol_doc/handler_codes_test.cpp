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

// A request together with params that its handler is expected to turn down.
struct Refusal {
  const char* method;
  Json params;
};

// The code and errorCode of one listed code.
std::pair<std::int64_t, std::string> listed(const rpc::AnsweredCode& c) {
  // Both halves of the pair are read from the one error the table's code converts to, so the
  // comparison covers the conversion as well as the listed code.
  const rpc::RpcError e = rpc::answered_error(c);
  return {e.code, e.error_code()};
}

class HandlerCodes : public HostFixture {
 protected:
  // Each refusal's code and errorCode are among those the table lists for its method.
  void expect_each_listed(const std::vector<Refusal>& cases) {
    // Built once per call and kept for the whole loop, since `entry` points at what the lookup
    // returned.
    const rpc::MethodTable table = methods::build_method_table();
    for (const Refusal& c : cases) {
      // The whole answer is needed here, error included, so this uses `call`; the test of
      // successful answers further down uses `result` instead.
      const Json answer = call(c.method, c.params);
      // A fatal assertion returns only from this helper, not from the test that called it. Both
      // callers invoke the helper as their last statement, so nothing runs on after a failure; a
      // caller that adds steps after it would have to check for fatal failures itself.
      ASSERT_TRUE(answer.contains("error")) << c.method << " " << answer.dump();
      const std::int64_t code = answer["error"]["code"].get<std::int64_t>();
      // The default keeps a refusal without an errorCode comparable: its word is empty and matches
      // only a listed code that also yields an empty word.
      const std::string word = answer["error"]["data"].value("errorCode", "");
      const rpc::MethodEntry* entry = table.find(c.method);
      ASSERT_NE(entry, nullptr) << c.method;
      // Having no list is a failure of its own, reported apart from a list that does not contain
      // the answer.
      ASSERT_TRUE(entry->handler_codes.has_value()) << c.method << " lists no codes";
      bool found = false;
      // The pair is compared as a unit, so a right code with the wrong errorCode does not count.
      // The loop keeps earlier matches through the `found ||`, and an empty list leaves `found`
      // false.
      for (const auto& listed_code : *entry->handler_codes) found = found || listed(listed_code) == std::pair{code, word};
      EXPECT_TRUE(found) << c.method << " answered " << code << " " << word << ", which its entry does not list";
    }
  }
};

TEST_F(HandlerCodes, EachRefusalIsListedForItsMethod) {
  start_host(tmp_.path() + "/data");
  // Many rows name an id such as "nosuch" that a fresh data folder cannot hold, so they depend on
  // no earlier row having created it. Others send malformed or contradictory params, for example a
  // zero `messageLimit`, a query of 501 characters, or a side chat whose own id equals its
  // owner's.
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
  expect_each_listed(cases);
}

// The app, import, capability, market, goal, terminal, history, collaboration and
// configuration sync handlers, each refusing on a fresh data folder.
TEST_F(HandlerCodes, EachFamilyRefusalIsListedForItsMethod) {
  // GoogleTest constructs a new fixture object for each test, so this host starts separately from
  // the one above and sees nothing of its requests.
  start_host(tmp_.path() + "/data");
  // Rows ending in `.nope` name no real operation, yet their refusals must be listed too, so the
  // table lookup has to give an entry for them. Rows are independent of each other: each has to be
  // refused whatever order they run in.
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
  expect_each_listed(cases);
}

// A request that must succeed. Rows may leave out the last member, because aggregate
// initialisation falls back to its default.
struct Success {
  std::string method;
  Json params;
  // False turns on the check for undescribed members; `settings.get` is the one row that sets it
  // to true.
  bool open = false;  // the answer also carries members the shell stored, beside the record's
};

// Compares in both directions: required fields of the record must be present in the answer, and
// members of the answer must be described by the record. Only top-level names are compared, not
// types, values or nested objects.
TEST_F(HandlerCodes, EachAnswerHasTheMembersOfItsResultRecord) {
  start_host(tmp_.path() + "/data");
  // Several rows below need a session that exists, so one is created first and its id is passed on
  // to them.
  const Json created = result("session.create", Json::object());
  const std::string session_id = created["session"].value("id", "");
  // Stops here if the id is missing, as the rows built from it would otherwise fail later with
  // less telling messages.
  ASSERT_FALSE(session_id.empty()) << created.dump();
  // The rows run in order against one host, and some prepare others: `secrets.set` stores "r"
  // before `secrets.has` and `secrets.getForRuntime` ask for it. An unknown id is not always a
  // refusal: `session.get` with "nosuch" has to answer with a record, while "a/b" is among the
  // refusals above.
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
    // Both comparisons below work on member names, so an array or a plain value has to be ruled
    // out first.
    ASSERT_TRUE(answer.is_object()) << c.method << " " << answer.dump();
    const rpc::MethodEntry* entry = table.find(c.method);
    ASSERT_NE(entry, nullptr) << c.method;
    ASSERT_NE(entry->result_doc, nullptr) << c.method << " names no result record";
    // A new collection for each row, so a record described for an earlier method cannot satisfy
    // the lookup for this one.
    rpc::RecordDocs docs;
    // The call does two things: it adds the record's description to `docs` and returns the name it
    // is filed under.
    const std::string name = entry->result_doc(docs);
    // Must come before the `by_name[name]` below, which would quietly insert an empty record for
    // an unknown name; with no fields in it, the check for required members would then pass
    // without testing anything.
    ASSERT_TRUE(docs.by_name.contains(name)) << c.method << ": " << name;
    std::set<std::string> described;
    for (const auto& f : docs.by_name[name].fields) {
      // Optional fields are collected too, so an answer may carry them but need not.
      described.insert(f.name);
      if (f.presence == records::Presence::required) {
        EXPECT_TRUE(answer.contains(f.name)) << c.method << " lacks " << f.name << " of " << name << ": " << answer.dump();
      }
    }
    // Open answers still had their required fields checked above; only the search for extra
    // members is skipped.
    if (c.open) continue;
    // Take a record with a required `a` and an optional `b`: the answer {a} passes, {b} fails
    // above for lacking `a`, and {a, c} fails here because `c` is not described.
    for (const auto& [member, value] : answer.items())
      EXPECT_TRUE(described.contains(member)) << c.method << " answers " << member << ", which " << name << " lacks";
  }
}

}  // namespace
}  // namespace host::test
