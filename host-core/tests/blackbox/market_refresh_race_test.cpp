#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "blackbox/host_fixture.hpp"
#include "support/market_site.hpp"

namespace host::test {
namespace {

using nlohmann::json;

// The first catalog fetch of a fresh data folder and the shell's refreshes write the same
// catalog file at once: each write has a temporary of its own, so none of them fails, and
// none of them leaves a temporary behind.
TEST(MarketRefresh, RefreshesBesideTheFirstFetchAllSucceed) {
  TempDir tmp;
  const std::string site = tmp / "site";
  std::filesystem::create_directories(site);
  json plugins = json::array();
  for (int i = 0; i < 40; ++i)
    plugins.push_back({{"id", "t.p" + std::to_string(i)}, {"name", "p"}, {"description", std::string(2000, 'd')},
                       {"author", "a"},
                       {"versions", {{{"version", "1.0.0"}, {"publishedAt", "2026-01-01T00:00:00Z"}, {"url", "p.kivplug"},
                                      {"shasum", std::string(64, 'a')}, {"sizeBytes", 1}, {"permissions", json::array()}}}}});
  write_all(site + "/catalog.json", json{{"plugins", plugins}}.dump());
  FolderServer server(site);
  const std::string data = tmp / "data";
  HostProcess host(HostOptions{{{"YORL_VODE_DATA_DIR", data}, {"YORL_VODE_PLUGIN_MARKET_URL", server.url("/catalog.json")}}, {}, {}});
  host.send_json({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "app.handshake"}, {"params", {{"protocolVersion", 11}}}});
  for (int id = 1; id <= 20; ++id)
    host.send_json({{"jsonrpc", "2.0"}, {"id", id}, {"method", "market.refresh"}, {"params", json::object()}});
  ASSERT_TRUE(host.read_answer(0, std::chrono::seconds(60)));
  for (int id = 1; id <= 20; ++id) {
    auto answer = host.read_answer(id, std::chrono::seconds(60));
    ASSERT_TRUE(answer) << id;
    ASSERT_TRUE(answer->contains("result")) << id << " " << answer->dump();
    EXPECT_EQ((*answer)["result"]["pluginCount"], 40) << id;
  }
  host.close_stdin();
  EXPECT_EQ(host.wait(), 0);
  for (const auto& e : std::filesystem::directory_iterator(data + "/plugins/market"))
    EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

}  // namespace
}  // namespace host::test
