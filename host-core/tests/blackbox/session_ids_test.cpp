/*
 * Sends requests that name a session with malformed ids and checks the refusal each one gives. The
 * table from arms() holds a method, the name of its id member and the remaining params; the first
 * test puts each bad id into each row and compares the error with the codes in that row.
 * Afterwards the sessions folder must be missing or empty. A second test holds two of the methods
 * to one identical error object for an empty id.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "blackbox/host_fixture.hpp"

namespace host::test {
namespace {

using nlohmann::json;

// Every request that names a session refuses an id that breaks the session id rule with
// one code, before it looks anything up or writes anything.
class SessionIds : public HostFixture {
 protected:
  void SetUp() override { start_host(tmp_ / "data"); }
};

struct Arm {
  const char* method;
  const char* id_member;
  json rest;  // the other params, valid enough to reach the id check
  int code = 1002;
  const char* error_code = "INVALID_PARAMS";
};

// Serves both as a single message param and as the element of the messages array, so the rows
// agree on the id m1 that they also pass as rootUserId or messageId.
json user_message() {
  return {{"id", "m1"}, {"role", "user"}, {"content", "x"}, {"createdAt", "2024-01-01T00:00:00.000Z"}};
}

// A new request that takes a session id belongs here as one more row; the loop in the test needs
// no change.
std::vector<Arm> arms() {
  const json messages = json::array({user_message()});
  return {
      {"session.get", "id", json::object()},
      {"session.configure", "id", json::object()},
      {"session.rename", "id", {{"title", "t"}}},
      {"session.deriveTitle", "id", {{"title", "t"}}},
      {"session.delete", "id", json::object()},
      {"session.moveProject", "sessionId", {{"projectPath", "/tmp"}}},
      {"session.beginTurn", "sessionId", {{"turnId", "t1"}}},
      {"session.appendMessage", "sessionId", {{"message", user_message()}}},
      {"session.getScratchPath", "sessionId", json::object()},
      {"session.fork", "sessionId", json::object()},
      {"session.replaceMessages", "sessionId", {{"messages", messages}}},
      {"session.truncateFrom", "sessionId", json::object()},
      {"session.saveRevision", "sessionId", {{"rootUserId", "m1"}, {"messages", messages}}},
      {"session.listRevisions", "sessionId", {{"rootUserId", "m1"}}},
      {"session.saveActiveRevision", "sessionId", json::object()},
      {"session.activateRevision", "sessionId", {{"rootUserId", "m1"}, {"revisionIndex", 0}}},
      {"session.saveInflightMessage", "sessionId", {{"message", user_message()}}},
      {"session.inflight", "sessionId", json::object()},
      {"session.recordUsage", "sessionId", {{"turnId", "t1"}, {"usage", json::object()}}},
      {"session.appendCompaction", "sessionId",
       {{"compaction", {{"id", "c1"}, {"summary", "s"}, {"createdAt", "2024-01-01T00:00:00.000Z"}}}}},
      {"session.queuePush", "sessionId",
       {{"id", "q1"}, {"principal", "p"}, {"inputHash", "h"}, {"content", "c"}, {"permissionMode", "ask"},
        {"position", 0}, {"createdAt", "2024-01-01T00:00:00.000Z"}}},
      {"session.queueList", "sessionId", json::object()},
      {"session.changeSets", "sessionId", json::object()},
      {"session.changeSetPreview", "sessionId", {{"changeSetId", "c"}}},
      {"session.changeSetUndo", "sessionId", {{"changeSetId", "c"}}},
      {"artifacts.list", "sessionId", json::object()},
      {"review.rollback", "sessionId", {{"snapshotId", "s"}}},
      // Arms whose own refusals carry another code keep it.
      {"todos.get", "sessionId", json::object(), 1002, "INVALID_ARGUMENT"},
      {"search.context", "sessionId", {{"messageId", "m1"}}, 1001, "INVALID_ARGUMENT"},
  };
}

TEST_F(SessionIds, EveryArmRefusesABadIdWithOneCode) {
  // The ids break the rule in different ways: path characters, a blank, and sheer length. The long
  // one repeats a plain letter, so nothing but its 300 characters can get it refused.
  for (const std::string& bad : {std::string("../evil"), std::string("a b"), std::string(300, 'a')}) {
    for (const Arm& arm : arms()) {
      // The row is const, so the id goes into a copy of its params.
      json params = arm.rest;
      params[arm.id_member] = bad;
      json error = call(arm.method, params).value("error", json());
      // Cuts the 300-character id to 8 so that failure texts stay readable; the other two ids are
      // shorter than that and appear whole.
      const std::string where = std::string(arm.method) + " " + arm.id_member + " " + bad.substr(0, 8);
      // A request that succeeded yields null here, which ends the test at that row.
      ASSERT_TRUE(error.is_object()) << where;
      EXPECT_EQ(error["code"], arm.code) << where << " " << error.dump();
      EXPECT_EQ(error["data"]["errorCode"], arm.error_code) << where << " " << error.dump();
    }
  }
  // Nothing was written for any of them.
  EXPECT_FALSE(std::filesystem::exists(tmp_ / "data/sessions") &&
               !std::filesystem::is_empty(tmp_ / "data/sessions"));
}

TEST_F(SessionIds, AnEmptyIdIsRefusedByReadAsByAppend) {
  // The whole error object is compared, so an additional member or a differently quoted id in the
  // message fails as well.
  const json refused = {{"code", 1002},
                        {"data", {{"errorCode", "INVALID_PARAMS"}}},
                        {"message", "invalid session id: \"\""}};
  EXPECT_EQ(call("session.get", {{"id", ""}})["error"], refused);
  EXPECT_EQ(call("session.appendMessage", {{"sessionId", ""}, {"message", user_message()}})["error"], refused);
}

}  // namespace
}  // namespace host::test
