// The cost of one tools.execute Write in HostState lock takes and reads of its session row,
// counted on a host built as main builds it: the lock's grant counter and SQLite's trace hook.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "methods/methods.hpp"
#include "support/temp_dir.hpp"

namespace host::rpc {
namespace {

using Json = nlohmann::json;

// Every statement run on the connection that reads the sessions table.
class SessionReads {
 public:
  explicit SessionReads(sqlite3* db) : db_(db) { sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, &SessionReads::on_stmt, this); }
  ~SessionReads() { sqlite3_trace_v2(db_, 0, nullptr, nullptr); }
  int count() const { return count_; }

 private:
  static int on_stmt(unsigned, void* self, void*, void* sql) {
    static const std::regex reads_sessions(R"(\bFROM\s+sessions\b)", std::regex::icase);
    const char* text = static_cast<const char*>(sql);
    if (text && std::regex_search(text, reads_sessions)) ++static_cast<SessionReads*>(self)->count_;
    return 0;
  }
  sqlite3* db_;
  int count_ = 0;
};

class ToolCallCost : public ::testing::Test {
 protected:
  void SetUp() override {
    auto built = state::build_host_state(data.path());
    ASSERT_TRUE(built) << built.error().chain();
    state = std::make_shared<state::SharedState>(std::move(*built));
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}));
    auto created = call("session.create", {{"projectPath", ws.path()}});
    ASSERT_TRUE(created) << created.error().message;
    session = (*created)["session"]["id"];
    ASSERT_TRUE(call("session.configure", {{"id", session}, {"mode", "agent"}, {"permissionMode", "auto"}}));
  }
  RpcResult call(const std::string& method, Json params) {
    RequestContext ctx{state, {}, {}};
    return dispatch_request(table, ctx, method, std::move(params));
  }
  Json write_params(const std::string& call_id) {
    return {{"sessionId", session},
            {"toolCallId", call_id},
            {"toolName", "Write"},
            {"mode", "agent"},
            {"args", {{"path", "notes.txt"}, {"content", "hello\n"}}}};
  }
  sqlite3* db() {
    auto guard = state->lock();
    return (*guard)->db.handle();
  }

  test::TempDir data, ws;
  MethodTable table = methods::build_method_table();
  state::StateHandle state;
  std::string session;
};

TEST_F(ToolCallCost, AWriteLocksTwiceAndReadsItsSessionOnce) {
  sqlite3* handle = db();
  const std::uint64_t before = state->mutex().grants();
  SessionReads reads(handle);
  auto written = call("tools.execute", write_params("call-1"));
  const std::uint64_t takes = state->mutex().grants() - before;
  ASSERT_TRUE(written) << written.error().message;
  ASSERT_EQ((*written)["ok"], true) << written->dump();
  std::ifstream in(ws / "notes.txt");
  EXPECT_EQ((std::ostringstream() << in.rdbuf()).str(), "hello\n");
  EXPECT_LE(takes, 2u);
  EXPECT_EQ(reads.count(), 1);
}

// The call's last step frees its key under the records' lock, for a call that was never
// registered too: an abort that came first is used up, not left for a later call.
TEST_F(ToolCallCost, TheEndOfAWriteUsesUpAnAbortThatCameFirst) {
  auto early = call("tools.abort", {{"sessionId", session}, {"toolCallId", "call-2"}});
  ASSERT_TRUE(early);
  EXPECT_EQ((*early)["queued"], true);
  ASSERT_TRUE(call("tools.execute", write_params("call-2")));
  auto guard = state->lock();
  EXPECT_FALSE((*guard)->tool_calls.early_aborts.contains({session, "call-2"}));
}

// A row marked deleted (as a plug-in's session removal leaves it) still has a mode, so the
// call gets past the entry and the gate refuses the session.
TEST_F(ToolCallCost, ASessionMarkedDeletedIsRefusedAtTheGate) {
  {
    auto guard = state->lock();
    ASSERT_TRUE((*guard)->db.execute("UPDATE sessions SET deleted_at = 1 WHERE id = ?1", session));
  }
  auto refused = call("tools.execute", write_params("call-3"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error_code(), "SESSION_NOT_FOUND");
  EXPECT_EQ(refused.error().message, "session not found");
}

}  // namespace
}  // namespace host::rpc
