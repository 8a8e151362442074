#include "rpc/transport/lines.hpp"

#include <gtest/gtest.h>

#include "core/records/json_writer.hpp"

namespace host::rpc {
namespace {

TEST(Lines, ResponseEnvelopeOrderAndErrorShapes) {
  struct Case {
    nlohmann::json id;
    RpcResult result;
    const char* line;
  };
  const Case cases[] = {
      {7, nlohmann::json{{"b", 1}, {"a", {{"z", true}, {"y", nullptr}}}},
       R"({"jsonrpc":"2.0","id":7,"result":{"a":{"y":null,"z":true},"b":1}})"},
      {"x", std::unexpected(missing_param("name")),
       R"({"jsonrpc":"2.0","id":"x","error":{"code":1002,"message":"name required","data":{"errorCode":"INVALID_PARAMS"}}})"},
      {nullptr, std::unexpected(parse_error("bad \"line\"")),
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse error: bad \"line\""}})"},
  };
  for (const auto& c : cases) {
    auto line = response_line(c.id, c.result);
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, std::string(c.line) + "\n");
  }
}

// A big answer comes in pieces cut between its elements: joined, they are the whole line's bytes,
// and none is much longer than a piece. A list kept as encoded runs of several rows reads as one
// list.
TEST(Lines, BigAnswerInPiecesJoinsToTheWholeLine) {
  const auto big = [] {
    nlohmann::json rows = nlohmann::json::array();
    for (int i = 0; i < 6000; ++i) rows.push_back({{"id", "s-" + std::to_string(i)}, {"title", std::string(300, 'x')}});
    return nlohmann::json{{"sessions", rows}, {"z", 1}};
  };
  const records::RequestId id{42, "", 0, 0};
  const auto whole = response_line(id, RpcResult(big()));
  ASSERT_TRUE(whole);
  auto pieces = response_line_pieces(id, RpcResult(big()));
  ASSERT_TRUE(pieces);
  ASSERT_GT(pieces->size(), 1u);
  std::string joined;
  for (const auto& p : *pieces) {
    EXPECT_LE(p.size(), kLinePieceBytes + 1024);
    joined += p;
  }
  EXPECT_EQ(joined, *whole);

  nlohmann::json runs = nlohmann::json::array();
  for (std::string_view run : {R"({"a":1},{"a":2})", R"({"a":3})"})
    runs.push_back(records::encoded_text(std::vector<std::uint8_t>(run.begin(), run.end())));
  auto small = response_line_pieces(id, RpcResult(nlohmann::json{{"sessions", runs}}));
  ASSERT_TRUE(small);
  ASSERT_EQ(small->size(), 1u);
  EXPECT_EQ(small->front(), R"({"jsonrpc":"2.0","id":42,"result":{"sessions":[{"a":1},{"a":2},{"a":3}]}})" "\n");
  auto failed = response_line_pieces(id, std::unexpected(missing_param("name")));
  ASSERT_TRUE(failed);
  EXPECT_EQ(*failed, LinePieces{*response_line(id, RpcResult(std::unexpected(missing_param("name"))))});
}

TEST(Lines, NotificationAlwaysCarriesParams) {
  EXPECT_EQ(*notification_line("keyboard.shortcut", nullptr),
            "{\"jsonrpc\":\"2.0\",\"method\":\"keyboard.shortcut\",\"params\":null}\n");
  auto [tx, rx] = make_outbound_channel();
  send_notification(tx, "n", {{"binding", "Alt+Space"}});
  EXPECT_EQ(*rx.recv(), "{\"jsonrpc\":\"2.0\",\"method\":\"n\",\"params\":{\"binding\":\"Alt+Space\"}}\n");
}

TEST(Channel, ClosesWhenTheLastStrongSenderGoesAndWeakOnesDoNotKeepItOpen) {
  auto [tx, rx] = make_outbound_channel();
  WeakOutboundSender weak = tx.downgrade();
  {
    auto clone = tx;
    clone.send("a\n");
  }
  auto upgraded = weak.upgrade();
  ASSERT_TRUE(upgraded);
  upgraded->send("b\n");
  upgraded.reset();
  tx.reset();
  EXPECT_FALSE(weak.upgrade());
  EXPECT_EQ(*rx.recv(), "a\n");
  EXPECT_EQ(*rx.recv(), "b\n");
  EXPECT_FALSE(rx.recv());
}

TEST(Channel, SendsFailOnceTheReceiverIsGone) {
  auto [tx, rx] = make_outbound_channel();
  { auto gone = std::move(rx); }
  EXPECT_FALSE(tx.send("x\n"));
}

// A backlog counts its lines until the writer has written them, whatever else is queued
// around them, and lets go of lines the receiver drops unwritten.
TEST(Channel, BacklogCountsItsLinesUntilWritten) {
  auto [tx, rx] = make_outbound_channel();
  auto backlog = std::make_shared<OutboundBacklog>();
  tx.send("plain\n");
  tx.send("counted\n", backlog);
  std::vector<std::string> more{"x\n", "y\n"};
  tx.send_all(more);
  send_notification(tx, "n", nullptr, backlog);
  const std::size_t counted = 8 + notification_line("n", nullptr)->size();
  EXPECT_EQ(backlog->bytes(), counted);

  std::deque<std::string> lines;
  std::optional<std::string> failure;
  ASSERT_TRUE(rx.recv_all(lines, failure));
  EXPECT_EQ(lines.size(), 5u);
  EXPECT_EQ(backlog->bytes(), counted) << "taken is not written yet";
  rx.finished_writing();
  EXPECT_EQ(backlog->bytes(), 0u);

  tx.send("a\n", backlog);
  EXPECT_EQ(*rx.recv(), "a\n");
  EXPECT_EQ(backlog->bytes(), 0u);

  tx.send("left\n", backlog);
  { auto gone = std::move(rx); }
  EXPECT_EQ(backlog->bytes(), 0u);
  EXPECT_FALSE(tx.send("late\n", backlog));
  EXPECT_EQ(backlog->bytes(), 0u);
}

}  // namespace
}  // namespace host::rpc
