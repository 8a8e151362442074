// Message search against hostile sizes: a long query over a big message answers within its
// budget, the rest of the host keeps answering meanwhile, and a long query still finds exactly
// the messages that hold all of it.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <set>
#include <string>

#include "blackbox/host_fixture.hpp"

namespace host::test {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

class SearchContainment : public HostFixture {
 protected:
  void SetUp() override {
    start_host(tmp_ / "data");
    session_ = result("session.create")["session"]["id"].get<std::string>();
  }
  void append(const std::string& id, const std::string& text) {
    result("session.appendMessage", {{"sessionId", session_},
                                     {"message", {{"id", id}, {"role", "user"}, {"content", text},
                                                  {"createdAt", "2024-05-01T09:00:00.000Z"}}}});
  }
  int send(const std::string& method, const json& params) {
    host_->send_json({{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}});
    return id_;
  }
  std::string session_;
};

TEST_F(SearchContainment, LongQueryOverABigMessageLeavesTheHostAnswering) {
  append("big", std::string(2 << 20, 'a'));
  const int search = send("search.query", {{"query", std::string(1000, 'a')}});
  const auto health_sent = Clock::now();
  const int health = send("app.health", json::object());
  std::optional<json> search_answer;
  std::optional<Clock::duration> health_took;
  // Generous waits: the budget of the search is 135 s; a stalled host shows as a late health.
  while (!search_answer || !health_took) {
    auto answer = host_->read_json(std::chrono::seconds(150));
    ASSERT_TRUE(answer) << "the host stopped answering";
    if ((*answer)["id"] == health) {
      health_took = Clock::now() - health_sent;
      EXPECT_TRUE(answer->contains("result")) << answer->dump();
    } else if ((*answer)["id"] == search) {
      search_answer = *answer;
    }
  }
  EXPECT_LT(*health_took, std::chrono::seconds(5));
  ASSERT_TRUE(search_answer->contains("result")) << search_answer->dump();
  const auto& hits = (*search_answer)["result"]["hits"];
  ASSERT_EQ(hits.size(), 1u);
  EXPECT_EQ(hits[0]["messageId"], "big");
  EXPECT_EQ(hits[0]["snippet"], std::string(18, 'a') + "\xE2\x80\xA6");
}

TEST_F(SearchContainment, LongQueryFindsOnlyMessagesHoldingAllOfIt) {
  append("whole", "before The Quick Brown Fox jumps over the lazy dog, after");
  append("start", "the quick brown cat sleeps");
  append("split", "the quick brown fox / jumps over the lazy dog");
  auto ids = [&](const std::string& q) {
    std::set<std::string> out;
    const json found = result("search.query", {{"query", q}});
    for (const auto& h : found["hits"]) out.insert(h["messageId"].get<std::string>());
    return out;
  };
  EXPECT_EQ(ids("the quick brown fox jumps over"), (std::set<std::string>{"whole"}));
  EXPECT_EQ(ids("  THE QUICK BROWN  "), (std::set<std::string>{"whole", "start", "split"}));
  EXPECT_EQ(ids("quick brown fox"), (std::set<std::string>{"whole", "split"}));
  EXPECT_EQ(ids("quick brown foxes"), std::set<std::string>{});
}

}  // namespace
}  // namespace host::test
