#pragma once
// A host with two development plug-ins loaded (demo-a, demo-b), for the plug-in session and
// usage requests: refused answers as [code, errorCode, message], a session to import, and
// statements on the host's database through the sqlite3 program.
#include <cstdio>
#include <filesystem>
#include <string>

#include "blackbox/host_fixture.hpp"

namespace host::test {

class PluginSessionsHost : public HostFixture {
 protected:
  using json = nlohmann::json;

  void SetUp() override {
    std::filesystem::create_directories(tmp_ / "data");
    start_host(data());
    for (const std::string id : {"demo-a", "demo-b"}) {
      const std::string dev = tmp_ / id;
      std::filesystem::create_directories(dev);
      write_all(dev + "/main.js", "");
      write_all(dev + "/manifest.json",
                json{{"schemaVersion", 1}, {"id", id}, {"name", id}, {"version", "1"}, {"main", "main.js"}}.dump());
      ASSERT_TRUE(call("plugins.loadDev", {{"path", dev}}).contains("result")) << id;
    }
  }
  std::string data() const { return tmp_ / "data"; }

  json error(const std::string& method, const json& params) {
    json e = call(method, params).value("error", json::object());
    return {e.value("code", 0), e.value("data", json::object()).value("errorCode", ""), e.value("message", "")};
  }

  // Statements joined by ";"; the list output of the last query without its final line break.
  std::string sql(const std::string& statements) {
    const std::string cmd = "sqlite3 '" + data() + "/kiv.sqlite' \"" + statements + "\"";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
      EXPECT_EQ(::pclose(p), 0) << statements;
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

  // plugin.session.import params of demo-a: a user message and a tool message.
  static json session(const std::string& external, json extra = json::object()) {
    json s = {{"pluginId", "demo-a"},
              {"source", " chat "},
              {"externalId", external},
              {"title", " Notes "},
              {"createdAt", "2024-05-01T10:30:00+02:00"},
              {"updatedAt", "2024-05-02T08:00:00Z"},
              {"messages",
               json::array({{{"role", "user"}, {"content", "hello"}, {"createdAt", "2024-05-01T08:30:00Z"}},
                            {{"role", " tool "},
                             {"content", ""},
                             {"createdAt", "2024-05-01T08:30:00Z"},
                             {"toolName", "read"},
                             {"toolCallId", "c1"},
                             {"toolStatus", "success"},
                             {"toolArgs", {{"__kivSecret", 1}, {"path", "a"}}}}})}};
    s.update(extra);
    return s;
  }
};

}  // namespace host::test
