#include <gtest/gtest.h>

#include "blackbox/host_fixture.hpp"

namespace host::test {
namespace {

using nlohmann::json;

class MarketRequests : public HostFixture {
 protected:
  void SetUp() override {
    host_ = std::make_unique<HostProcess>(HostOptions{
        {{"YORL_VODE_DATA_DIR", tmp_ / "data"}, {"YORL_VODE_PLUGIN_MARKET_URL", "file://" + (tmp_ / "no/catalog.json")}},
        {},
        {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  }
};

TEST_F(MarketRequests, AMissingFileSourceOffersTheSamples) {
  json found = result("market.search", {{"query", 7}});
  EXPECT_EQ(found["providerId"], "official");
  EXPECT_EQ(found["sourceUrl"], "file://" + (tmp_ / "no/catalog.json"));
  ASSERT_EQ(found["plugins"].size(), 2u);
  EXPECT_EQ(found["plugins"][0]["id"], "demo.hello");
  EXPECT_EQ(found["plugins"][1]["id"], "demo.workspace-notes");

  json detail = result("market.getDetail", {{"id", "demo.hello"}});
  EXPECT_EQ(detail["plugin"]["versions"][0]["version"], "0.2.0");
  EXPECT_EQ(detail["plugin"]["screenshots"], json::array());

  struct Case {
    const char* method;
    json params;
    int code;
    const char* message_start;
  } failures[] = {
      {"market.getDetail", json::object(), 1002, "id required"},
      {"market.getDetail", {{"id", "t.none"}}, 1003, "PLUGIN_NOT_FOUND: t.none"},
      {"market.refresh", {{"force", "false"}}, 1014, "PLUGIN_NETWORK: failed to fetch marketplace catalog: "},
  };
  for (const auto& f : failures) {
    json answer = call(f.method, f.params);
    EXPECT_EQ(answer["error"]["code"], f.code) << f.method << answer.dump();
    EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with(f.message_start)) << answer.dump();
  }

  EXPECT_EQ(result("market.checkUpdates"), json({{"plugins", json::array()}, {"updates", json::array()}}));
}

}  // namespace
}  // namespace host::test
