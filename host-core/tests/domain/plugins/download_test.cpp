#include <gtest/gtest.h>
#include <sys/stat.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>

#include "domain/plugins/install/download.hpp"
#include "support/temp_dir.hpp"

namespace host::test {
namespace {

namespace install = plugins::install;

// A loopback HTTP server in Python: /ok, /chunked, /missing (404 with a body), /slow (sends a
// little, then waits), /hop (a redirect to localhost), /huge-chunks (300 KB of chunks that
// each claim 2^64 - 1 bytes), /endless-head (a head that never ends, up to 300 MB), and
// /hits/<path> (how often <path> was asked for).
class LoopbackServer {
 public:
  // With a certificate and key, it serves https.
  explicit LoopbackServer(const TempDir& tmp, const std::string& tls_files = "") {
    const std::string script = tmp / "server.py";
    write_all(script, R"(import collections, http.server, os, sys, time
hits = collections.Counter()
class H(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a): pass
    def send_body(self, code, body, extra=()):
        self.send_response(code)
        for k, v in extra: self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
    def send_raw(self, first, repeat, total):
        self.close_connection = True
        try:
            self.wfile.write(first)
            for _ in range(total // len(repeat)): self.wfile.write(repeat)
        except OSError:
            pass
    def do_GET(self):
        hits[self.path] += 1
        if self.path.startswith("/hits/"): return self.send_body(200, str(hits[self.path[5:]]).encode())
        if self.path == "/huge-chunks":
            return self.send_raw(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", b"ffffffffffffffff\r\nX", 300000)
        if self.path == "/endless-head":
            return self.send_raw(b"HTTP/1.1 200 OK\r\n", b"X-Filler: " + b"y" * 4000 + b"\r\n", 300 << 20)
        if self.path == "/ok": return self.send_body(200, b"hello package")
        if self.path == "/missing": return self.send_body(404, b"not here")
        if self.path == "/hop": return self.send_body(302, b"", [("Location", "http://localhost:%d/ok" % self.server.server_port)])
        if self.path == "/chunked":
            self.send_response(200)
            self.send_header("Transfer-Encoding", "chunked")
            self.send_header("Connection", "close")
            self.end_headers()
            self.wfile.write(b"5\r\nhello\r\n7\r\n chunks\r\n0\r\n\r\n")
            return
        if self.path == "/slow":
            self.send_response(200)
            self.send_header("Content-Length", "1000000")
            self.end_headers()
            self.wfile.write(b"x" * 1000)
            self.wfile.flush()
            time.sleep(20)
s = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
if len(sys.argv) > 2:
    import ssl
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[1], sys.argv[2])
    s.socket = ctx.wrap_socket(s.socket, server_side=True)
print(os.getpid(), s.server_port, flush=True)
s.serve_forever()
)");
    pipe_ = ::popen(("python3 " + script + " " + tls_files).c_str(), "r");
    scheme_ = tls_files.empty() ? "http" : "https";
    if (pipe_ && std::fscanf(pipe_, "%d %d", &pid_, &port_) != 2) port_ = 0;
  }
  ~LoopbackServer() {
    if (pid_ > 0) ::kill(pid_, SIGTERM);
    if (pipe_) ::pclose(pipe_);
  }
  std::string url(const std::string& path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  std::string scheme_ = "http";
  FILE* pipe_ = nullptr;
  int pid_ = 0;
  int port_ = 0;
};

class Recorder final : public install::DownloadProgress {
 public:
  int cancel_after = -1;  // reports before the cancel, -1 for never
  std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;
  void report_bytes(std::uint64_t received, std::uint64_t total) override { reports.emplace_back(received, total); }
  bool is_cancelled() override { return cancel_after >= 0 && static_cast<int>(reports.size()) >= cancel_after; }
};

std::string answer(const Result<std::string>& r) { return r ? *r : r.error().message; }

class Downloads : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(::getenv("PATH"));
    path_ = ::getenv("PATH");
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    ::unsetenv("TMPDIR");
  }
  // Nothing of a download stays in the temporary folder.
  void expect_no_leftovers() {
    for (const auto& e : std::filesystem::directory_iterator(tmp_.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with("yorl-work-download-")) << e.path();
  }

  TempDir tmp_;
  std::string path_;
};

TEST_F(Downloads, CurlFetchesPlainHttp) {
  LoopbackServer server(tmp_);
  Recorder progress;
  EXPECT_EQ(answer(install::download_with_curl(server.url("/ok"), std::nullopt, 100, progress)), "hello package");
  ASSERT_FALSE(progress.reports.empty());
  EXPECT_EQ(progress.reports.back(), (std::pair<std::uint64_t, std::uint64_t>{13, 100}));
  // curl reached the server and got its answer: that answer stands, with no second fetch.
  const std::string missing = answer(install::download_plain(server.url("/missing")));
  EXPECT_TRUE(missing.starts_with("PLUGIN_NETWORK: curl failed for " + server.url("/missing") + ": curl: (22)"))
      << missing;
  EXPECT_EQ(answer(install::download_plain(server.url("/hits/missing"))), "1");
  // A package download checks where the redirects ended.
  EXPECT_EQ(answer(install::download_with_curl(server.url("/hop"), server.url("/catalog.json"), 0, progress)),
            "PLUGIN_MARKET_UNTRUSTED_HOST: localhost is not an allowed package host");
  EXPECT_EQ(answer(install::download_with_curl(server.url("/ok"), server.url("/catalog.json"), 0, progress)),
            "hello package");
  expect_no_leftovers();
}

// A curl that refuses plain http (the real one, told so) leaves it to the built-in client.
TEST_F(Downloads, ACurlWithoutHttpLeavesItToTheBuiltInClient) {
  LoopbackServer server(tmp_);
  const std::string bin = tmp_ / "bin";
  std::filesystem::create_directory(bin);
  write_all(bin + "/curl", "#!/bin/sh\nPATH='" + path_ + "' exec curl --proto -http \"$@\"\n");
  std::filesystem::permissions(bin + "/curl", std::filesystem::perms::owner_all);
  ::setenv("PATH", (bin + ":" + path_).c_str(), 1);
  EXPECT_EQ(answer(install::download_plain(server.url("/ok"))), "hello package");
  EXPECT_EQ(answer(install::download_plain(server.url("/missing"))), "PLUGIN_NETWORK: HTTP status 404");
  EXPECT_EQ(answer(install::download_plain(server.url("/hits/missing"))), "1");
  expect_no_leftovers();
}

TEST_F(Downloads, HttpsGoesThroughCurlOnly) {
  const std::string cert = tmp_ / "cert.pem", key = tmp_ / "key.pem";
  ASSERT_EQ(std::system(("openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
                         "-addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert + " 2>/dev/null")
                            .c_str()),
            0);
  LoopbackServer server(tmp_, cert + " " + key);
  ::setenv("CURL_CA_BUNDLE", cert.c_str(), 1);
  Recorder progress;
  // Served from the catalog's own host, a package is trusted.
  EXPECT_EQ(answer(install::download_with_curl(server.url("/ok"), server.url("/catalog.json"), 0, progress)),
            "hello package");
  const std::string missing = answer(install::download_plain(server.url("/missing")));
  EXPECT_TRUE(missing.starts_with("PLUGIN_NETWORK: curl failed for " + server.url("/missing") + ": curl: (22)"))
      << missing;
  ::unsetenv("CURL_CA_BUNDLE");
  expect_no_leftovers();
}

TEST_F(Downloads, ACancelStopsCurlAndRemovesItsFile) {
  LoopbackServer server(tmp_);
  Recorder before;
  before.cancel_after = 0;
  EXPECT_EQ(answer(install::download_with_curl(server.url("/ok"), std::nullopt, 0, before)),
            "PLUGIN_CANCELLED: the install was cancelled");
  Recorder during;
  during.cancel_after = 2;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(answer(install::download_with_curl(server.url("/slow"), std::nullopt, 1000000, during)),
            "PLUGIN_CANCELLED: the install was cancelled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(during.reports.front().second, 1000000u);  // while running, the total is the expected size
  expect_no_leftovers();
}

TEST_F(Downloads, WithoutCurl) {
  LoopbackServer server(tmp_);
  ::setenv("PATH", (tmp_ / "no-programs-here").c_str(), 1);
  EXPECT_EQ(answer(install::download_plain(server.url("/ok"))), "hello package");
  EXPECT_EQ(answer(install::download_plain(server.url("/chunked"))), "hello chunks");
  // What a hostile server claims is refused as it arrives: no wrap of a huge chunk size, no
  // head kept growing until the time-out.
  EXPECT_EQ(answer(install::download_plain(server.url("/huge-chunks"))), "PLUGIN_INVALID: package exceeds 50MB limit");
  EXPECT_EQ(answer(install::download_plain(server.url("/endless-head"))), "PLUGIN_NETWORK: invalid HTTP response");
  EXPECT_EQ(answer(install::download_plain("https://example.invalid/c.json")),
            "PLUGIN_NETWORK: curl is required to fetch https marketplace urls");
  EXPECT_EQ(answer(install::download_plain("ftp://example.invalid/c.json")),
            "PLUGIN_NETWORK: unsupported marketplace url: ftp://example.invalid/c.json");
  // A local file is read to one byte past the download limit at most, and only when it is a
  // regular file: a FIFO with nobody writing would never end.
  const std::string limit = tmp_ / "limit.bin", big = tmp_ / "big.bin", fifo = tmp_ / "fifo";
  std::filesystem::resize_file((write_all(limit, ""), limit), 52428800);
  std::filesystem::resize_file((write_all(big, ""), big), 60u << 20);
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(answer(install::download_plain("file://" + limit)).size(), 52428800u);
  EXPECT_EQ(answer(install::download_plain("file://" + big)), "PLUGIN_INVALID: package exceeds 50MB limit");
  EXPECT_EQ(answer(install::download_plain("file://" + fifo)), "read local url " + fifo);
}

}  // namespace
}  // namespace host::test
