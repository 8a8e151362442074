#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <stop_token>
#include <thread>
#include <vector>

#include "blackbox/described.hpp"
#include "blackbox/host_fixture.hpp"
#include "core/records/market_answers.hpp"
#include "support/market_site.hpp"

namespace host::test {
namespace {

using nlohmann::json;

// A host whose catalog source is `source`, with a private TMPDIR.
class MarketHost : public HostFixture {
 protected:
  void start(const std::string& source) {
    std::filesystem::create_directories(tmp_ / "tmp");
    host_ = std::make_unique<HostProcess>(HostOptions{
        {{"YORL_VODE_DATA_DIR", tmp_ / "data"}, {"YORL_VODE_PLUGIN_MARKET_URL", source}, {"TMPDIR", tmp_ / "tmp"}},
        {},
        {}});
    ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  }
  int send(const std::string& method, const json& params) {
    host_->send_json({{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", params}});
    return id_;
  }
  // Reads up to the answer to `id`; the notifications before it land in `notes`.
  json answer(int id) {
    for (;;) {
      auto line = host_->read_json(std::chrono::seconds(60));
      if (!line) return json::object();
      if (line->contains("id") && (*line)["id"] == id) return *line;
      notes.push_back(*line);
    }
  }
  std::vector<std::string> phases() const {
    std::vector<std::string> out;
    for (const auto& n : notes)
      if (n["method"] == "plugin.installProgress" &&
          (out.empty() || out.back() != n["params"]["phase"].get<std::string>()))
        out.push_back(n["params"]["phase"]);
    return out;
  }

  std::vector<json> notes;
};

// A catalog source on loopback that takes connections and never answers: the start-up fetch
// hangs on it until curl's own time-out, or until the source is closed.
class SilentSource {
 public:
  SilentSource() {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/catalog.json";
  }
  ~SilentSource() { close(); }
  // The connection waiting in its queue is reset: the fetch fails at once.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& url() const { return url_; }

 private:
  int fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::string url_;
};

// Other requests are answered while the fetch hangs; a market request waits for the catalog
// start-up writes, and answers from it.
TEST_F(MarketHost, TheFirstCatalogFetchRunsBesideTheRequests) {
  SilentSource source;
  start(source.url());
  const auto catalog = tmp_ / "data/plugins/market/catalog.json";
  const int search = send("market.search", json::object());
  EXPECT_TRUE(call("app.health").contains("result"));
  EXPECT_FALSE(std::filesystem::exists(catalog)) << "the fetch was over already";
  source.close();
  const json found = answer(search);
  EXPECT_TRUE(std::filesystem::exists(catalog)) << "answered before start-up wrote the catalog";
  EXPECT_EQ(found["result"]["plugins"].size(), 2u) << found.dump();  // the samples
  host_->close_stdin();
  EXPECT_EQ(host_->wait(), 0);
}

TEST_F(MarketHost, ShutdownStopsTheFirstCatalogFetch) {
  SilentSource source;
  start(source.url());
  EXPECT_TRUE(call("app.health").contains("result"));
  host_->close_stdin();
  EXPECT_EQ(host_->wait(), 0);  // well before curl's own time-out
}

// Spinning threads on the one core the test runs on, which the hosts it starts inherit: their
// start-up work competes for a busy core, as on a loaded machine.
class OneBusyCore {
 public:
  OneBusyCore() {
    ::sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(::sched_getcpu(), &one);
    ::sched_setaffinity(0, sizeof one, &one);
    for (int i = 0; i < 4; ++i)
      spinners_.emplace_back([](std::stop_token stop) {
        while (!stop.stop_requested()) {
        }
      });
  }
  ~OneBusyCore() {
    spinners_.clear();
    ::sched_setaffinity(0, sizeof saved_, &saved_);
  }

 private:
  cpu_set_t saved_{};
  std::vector<std::jthread> spinners_;
};

// A fresh host's first request, sent with its handshake in one write, is a plug-in or market
// request: it is answered only once the fallback catalog and its samples are in place.
TEST(FirstMarketRequest, FindsTheFallbackCatalogWrittenUnderLoad) {
  const struct {
    const char* method;
    std::size_t plugins;  // in the answer's "plugins"
  } cases[] = {{"plugins.list", 0}, {"market.search", 2}};
  OneBusyCore busy;
  TempDir tmp;
  int run = 0;
  for (const auto& c : cases)
    for (int i = 0; i < 4; ++i) {
      const std::string data = tmp / ("data" + std::to_string(++run));
      HostProcess host(HostOptions{{{"YORL_VODE_DATA_DIR", data}}, {}, {}});
      const json handshake{
          {"jsonrpc", "2.0"}, {"id", 1}, {"method", "app.handshake"}, {"params", {{"protocolVersion", 11}}}};
      const json first{{"jsonrpc", "2.0"}, {"id", 2}, {"method", c.method}, {"params", json::object()}};
      host.write_raw(handshake.dump() + "\n" + first.dump() + "\n");
      const auto answer = host.read_answer(2, std::chrono::seconds(60));
      ASSERT_TRUE(answer) << c.method;
      const std::string catalog = data + "/plugins/market/catalog.json";
      ASSERT_TRUE(std::filesystem::exists(catalog)) << c.method << " answered before the catalog was written";
      const json written = json::parse(read_all(catalog));
      EXPECT_EQ(written["plugins"].size(), 2u);
      for (const auto& entry : written["plugins"])
        EXPECT_TRUE(std::filesystem::exists(entry["versions"][0]["url"].get<std::string>().substr(7)));
      EXPECT_EQ((*answer)["result"]["plugins"].size(), c.plugins) << answer->dump();
      host.close_stdin();
      EXPECT_EQ(host.wait(), 0);
    }
}

class MarketRequests : public MarketHost {
 protected:
  void SetUp() override { start("file://" + (tmp_ / "no/catalog.json")); }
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

  // The fallback catalog's sample installs from its package folder.
  json installed = answer(send("market.install", {{"id", "demo.hello"}}))["result"];
  EXPECT_EQ(phases(), (std::vector<std::string>{"download", "verify", "install", "enable"}));
  EXPECT_EQ(installed["result"]["plugin"]["source"], "marketplace");
  EXPECT_EQ(installed["result"]["plugin"]["marketplace"]["providerId"], "official");
}

// A catalog served over loopback http at /m/catalog.json.
class MarketOverHttp : public MarketHost {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(site_ + "/m/pkgs");
    server_ = std::make_unique<FolderServer>(site_);
    start(server_->url("/m/catalog.json"));
  }
  json version(const std::string& id, const std::string& v, const json& permissions = json::array()) {
    const std::string name = "pkgs/" + id + "-" + v + ".kivplug";
    const ZipFile zip = make_zip(site_ + "/m/" + name, plugin_files(id, v, permissions));
    return {{"version", v}, {"publishedAt", "2026-01-01T00:00:00Z"}, {"url", name}, {"shasum", zip.sha256},
            {"sizeBytes", zip.size}, {"permissions", permissions}};
  }
  void publish(const json& entries) {
    json plugins = json::array();
    for (const auto& [id, versions] : entries.items())
      plugins.push_back({{"id", id}, {"name", id}, {"description", "d"}, {"author", "a"}, {"versions", versions}});
    write_all(site_ + "/m/catalog.json", json{{"plugins", plugins}}.dump());
  }
  std::string site_ = tmp_ / "site";
  std::unique_ptr<FolderServer> server_;
};

TEST_F(MarketOverHttp, InstallsWithProgressCancelsAndUpdates) {
  json bad_sum = version("t.sum", "1.0.0");
  bad_sum["shasum"] = std::string(64, 'a');
  json slow = version("t.slow", "1.0.0");
  slow["url"] = server_->url("/trickle/m/pkgs/t.slow-1.0.0.kivplug");
  json bad_host = version("t.host", "1.0.0");
  bad_host["url"] = "http://example.invalid/x.kivplug";
  json two = version("t.two", "1.0.0");
  publish({{"t.two", {two}}, {"t.sum", {bad_sum}}, {"t.slow", {slow}}, {"t.host", {bad_host}}});

  json refreshed = result("market.refresh");
  EXPECT_EQ(refreshed["pluginCount"], 4);
  expect_described<records::MarketRefreshAnswer>(refreshed);
  const json catalog = json::parse(read_all(tmp_ / "data/plugins/market/catalog.json"));
  for (const auto& entry : catalog["plugins"]) {
    if (entry["id"] == "t.two") {
      EXPECT_EQ(entry["versions"][0]["url"], server_->url("/m/pkgs/t.two-1.0.0.kivplug"));
    }
  }

  json installed = answer(send("market.install", {{"id", "t.two"}}));
  ASSERT_TRUE(installed.contains("result")) << installed.dump();
  EXPECT_EQ(notes.at(0)["params"], json::parse(R"({"attempt":0,"attempts":0,"error":null,"phase":"download",
      "pluginId":"t.two","receivedBytes":0,"source":null,"totalBytes":0,"tried":[],"version":"1.0.0"})"));
  EXPECT_EQ(phases(), (std::vector<std::string>{"download", "verify", "install", "enable"}));
  for (const auto& e : std::filesystem::directory_iterator(tmp_ / "tmp"))
    EXPECT_FALSE(e.path().filename().string().starts_with("yorl-work-download-")) << e.path();

  // Failures answer through the plug-in codes and leave the registry as it was.
  const std::string registry = read_all(tmp_ / "data/plugins/registry.json");
  struct Case {
    const char* id;
    int code;
    const char* message;
  } failures[] = {
      {"t.sum", 1012, "PLUGIN_INTEGRITY: checksum mismatch"},
      {"t.host", 1000, "PLUGIN_MARKET_UNTRUSTED_HOST: example.invalid must be reached over https"},
      {"t.none", 1003, "PLUGIN_NOT_FOUND: t.none"},
  };
  for (const auto& f : failures) {
    json failed = answer(send("market.install", {{"id", f.id}}));
    EXPECT_EQ(failed["error"]["code"], f.code) << failed.dump();
    EXPECT_EQ(failed["error"]["message"], f.message);
    EXPECT_EQ(read_all(tmp_ / "data/plugins/registry.json"), registry);
  }

  // A cancel reaches the install that holds the lock; the id is only echoed.
  EXPECT_EQ(result("market.cancelInstall", {{"id", "x"}}), json({{"cancelled", false}, {"id", "x"}}));
  notes.clear();
  const int running = send("market.install", {{"id", "t.slow"}});
  auto first = host_->read_json(std::chrono::seconds(30));
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["params"]["phase"], "download");
  EXPECT_EQ(answer(send("market.cancelInstall", {{"id", "x"}}))["result"], json({{"cancelled", true}, {"id", "x"}}));
  json cancelled = answer(running);
  EXPECT_EQ(cancelled["error"]["code"], 1019) << cancelled.dump();
  EXPECT_EQ(cancelled["error"]["message"], "PLUGIN_CANCELLED: the install was cancelled");

  // 1.1.0 asks for a new permission: only an update that is not limited to automatic ones takes it.
  publish({{"t.two", {two, version("t.two", "1.1.0", {"net.fetch"})}}});
  json checked = result("market.checkUpdates");
  ASSERT_EQ(checked["updates"].size(), 1u);
  EXPECT_EQ(checked["updates"][0]["permissionDiff"], json::array({"net.fetch"}));
  EXPECT_EQ(result("market.applyUpdates")["results"], json::array());
  json applied = result("market.applyUpdates", {{"onlyAuto", false}});
  ASSERT_EQ(applied["results"].size(), 1u);
  EXPECT_EQ(applied["results"][0]["upgraded"], true);
  EXPECT_EQ(applied["plugins"][0]["version"], "1.1.0");

  // A 404 whose body is a valid catalog is still a failed fetch; the cache stays.
  const std::string cached = read_all(tmp_ / "data/plugins/market/catalog.json");
  host_.reset();
  start(server_->url("/404/m/catalog.json"));
  json refused = call("market.refresh");
  EXPECT_EQ(refused["error"]["code"], 1014) << refused.dump();
  EXPECT_EQ(read_all(tmp_ / "data/plugins/market/catalog.json"), cached);
}

}  // namespace
}  // namespace host::test
