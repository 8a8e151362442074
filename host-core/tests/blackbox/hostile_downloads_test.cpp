/*
 * Runs the host against a small local Python server that sends malformed replies, then checks the
 * error answers, the host's memory peak and that a health request is still answered. The site must
 * be up first, since its port goes into the catalog address the host starts with. The test
 * refreshes the catalog, takes a memory baseline, then installs the two packages in turn, asking
 * for health right after each install request goes out. The last memory reading comes after both
 * installs, so growth in either one counts.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "blackbox/host_fixture.hpp"

namespace host::test {
namespace {

using nlohmann::json;

// A catalog on loopback whose packages come from a hostile server: /huge-chunks sends 300 KB
// of chunks that each claim 2^64 - 1 bytes, /endless-head a head that never ends (up to
// 300 MB, for as long as the client reads).
class HostileSite {
 public:
  // The script binds port 0, so the system picks a free port. It prints its pid and that port only
  // once the socket is listening, so reading the line is also the wait for a ready server.
  explicit HostileSite(const TempDir& tmp) {
    const std::string script = tmp / "hostile.py";
    write_all(script, R"(import http.server, json, os
def version(url):
    return {"version": "1.0.0", "publishedAt": "2026-01-01T00:00:00Z", "url": url, "shasum": "a" * 64,
            "sizeBytes": 0, "permissions": []}
catalog = json.dumps({"plugins": [
    {"id": "t.chunks", "name": "c", "description": "d", "author": "a", "versions": [version("/huge-chunks")]},
    {"id": "t.head", "name": "h", "description": "d", "author": "a", "versions": [version("/endless-head")]},
]}).encode()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def raw(self, first, repeat, total):
        self.close_connection = True
        try:
            self.wfile.write(first)
            for _ in range(total // len(repeat)): self.wfile.write(repeat)
        except OSError:
            pass
    def do_GET(self):
        if self.path == "/catalog.json":
            self.send_response(200)
            self.send_header("Content-Length", str(len(catalog)))
            self.end_headers()
            return self.wfile.write(catalog)
        if self.path == "/huge-chunks":
            return self.raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", b"ffffffffffffffff\r\nX", 300000)
        if self.path == "/endless-head":
            return self.raw(b"HTTP/1.1 200 OK\r\n", b"X-Filler: " + b"y" * 4000 + b"\r\n", 300 << 20)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
print(os.getpid(), s.server_port, flush=True)
s.serve_forever()
)");
    pipe_ = ::popen(("exec python3 " + script).c_str(), "r");
    // Blocks until that line arrives. If Python exits first, fewer than two numbers are read and
    // the port becomes 0.
    if (pipe_ && std::fscanf(pipe_, "%d %d", &pid_, &port_) != 2) port_ = 0;
  }
  ~HostileSite() {
    // The server runs until it is signalled, so the kill has to come before pclose, which waits
    // for it to exit. A pid of 0 would signal the test's own process group.
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_) ::pclose(pipe_);
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  FILE* pipe_ = nullptr;
  int pid_ = 0;
  int port_ = 0;
};

// The host is this process's child running the host program; its peak resident size in KiB.
long host_peak_kib() {
  // The exe links under /proc hold resolved paths, so the binary's path is resolved too before the
  // two are compared.
  const std::string exe = std::filesystem::canonical(YORL_HOST_BINARY);
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    // A process may end during the scan or belong to another user; the error code then replaces an
    // exception, and the empty path matches nothing.
    if (std::filesystem::read_symlink(e.path() / "exe", ec) != exe) continue;
    std::ifstream status(e.path() / "status");
    long ppid = -1, peak = -1;
    for (std::string line; std::getline(status, line);) {
      std::istringstream in(line);
      std::string key;
      in >> key;
      if (key == "PPid:") in >> ppid;
      if (key == "VmHWM:") in >> peak;
    }
    // The parent check skips hosts started by other test processes from the same binary.
    if (ppid == ::getpid()) return peak;
  }
  return -1;
}

// Without curl on the search path, plain http goes through the host's own client: whatever
// the server claims, the install fails with a plug-in error, memory stays bounded, and the
// host answers other requests meanwhile.
TEST_F(HostFixture, AHostileDownloadServerCannotTakeTheHostDown) {
  HostileSite site(tmp_);
  std::filesystem::create_directories(tmp_ / "no-programs");
  std::filesystem::create_directories(tmp_ / "tmp");
  host_ = std::make_unique<HostProcess>(HostOptions{{{"YORL_VODE_DATA_DIR", tmp_ / "data"},
                                                     {"YORL_VODE_PLUGIN_MARKET_URL", site.url("/catalog.json")},
                                                     {"PATH", tmp_ / "no-programs"},
                                                     {"TMPDIR", tmp_ / "tmp"}},
                                                    {},
                                                    {}});
  ASSERT_TRUE(call("app.handshake", {{"protocolVersion", 11}}).contains("result"));
  ASSERT_EQ(result("market.refresh", {{"force", true}})["pluginCount"], 2);
  const long before = host_peak_kib();
  ASSERT_GT(before, 0);

  // The chunk body is 15789 repeats of 19 bytes, 299991 in all, so the 50MB error has to come from
  // the claimed size, not from bytes received.
  struct Case {
    const char* id;
    int code;
    const char* message;
  } cases[] = {
      {"t.chunks", 1009, "PLUGIN_INVALID: package exceeds 50MB limit"},
      {"t.head", 1014, "PLUGIN_NETWORK: invalid HTTP response"},
  };
  for (const auto& c : cases) {
    const int install = ++id_;
    host_->send_json({{"jsonrpc", "2.0"}, {"id", install}, {"method", "market.install"}, {"params", {{"id", c.id}}}});
    EXPECT_TRUE(call("app.health").contains("result")) << c.id;
    auto answer = host_->read_answer(install, std::chrono::seconds(60));
    ASSERT_TRUE(answer) << c.id;
    EXPECT_EQ((*answer)["error"]["code"], c.code) << answer->dump();
    EXPECT_EQ((*answer)["error"]["message"], c.message) << answer->dump();
  }
  EXPECT_TRUE(call("app.health").contains("result"));
  // The peak doesn't fall when memory is freed, so a brief spike shows here too. The bound is
  // 61440 KiB, far below the nearly 300 MiB of head on offer.
  EXPECT_LT(host_peak_kib() - before, 60 * 1024);
  EXPECT_EQ(result("plugins.list")["plugins"], json::array());
}

}  // namespace
}  // namespace host::test
