#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/base/base64.hpp"
#include "core/network_proxy/network_proxy.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace host::network_proxy {
namespace {

class PathGuard {
 public:
  explicit PathGuard(const std::string& path) : old_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    ::setenv("PATH", path.c_str(), 1);
  }
  ~PathGuard() { ::setenv("PATH", old_.c_str(), 1); }

 private:
  std::string old_;
};

TEST(CurlProbe, ReadsTheLocalCurl) {
  // The real one: a Linux curl has no Schannel back end.
  CurlProbe real = run_curl_probe();
  EXPECT_NE(real.version.find("curl"), std::string::npos);
  EXPECT_EQ(tls_args_for(real), std::vector<std::string>{});

  test::TempDir dir;
  const std::string fake = dir / "curl";
  test::write_all(fake,
                  "#!/bin/sh\n"
                  "if [ \"$1\" = --version ]; then echo 'curl 8.5.0 (x86_64-pc-win32) libcurl/8.5.0 Schannel'; "
                  "else echo '     --ssl-revoke-best-effort Ignore missing revocation points'; fi\n");
  ::chmod(fake.c_str(), 0755);
  {
    PathGuard path(dir.path());
    EXPECT_EQ(tls_args_for(run_curl_probe()), std::vector<std::string>{"--ssl-revoke-best-effort"});
  }
  // A curl of another TLS back end is asked only for its version.
  const std::string calls = dir / "calls";
  test::TempDir other;
  test::write_all(other / "curl", "#!/bin/sh\necho \"$*\" >> '" + calls +
                                      "'\nif [ \"$1\" = --version ]; then echo 'curl 7.88.1 OpenSSL/3.0.11'; "
                                      "else echo '     --ssl-revoke-best-effort'; fi\n");
  ::chmod((other / "curl").c_str(), 0755);
  {
    PathGuard path(other.path());
    CurlProbe probe = run_curl_probe();
    EXPECT_EQ(probe.version, "curl 7.88.1 OpenSSL/3.0.11\n");
    EXPECT_EQ(probe.help, "");
    EXPECT_EQ(tls_args_for(probe), std::vector<std::string>{});
    EXPECT_EQ(test::read_all(calls), "--version\n");
  }
  {
    PathGuard path(dir / "nothing-here");
    CurlProbe none = run_curl_probe();
    EXPECT_EQ(none.version, "");
    EXPECT_EQ(none.help, "");
  }
}

// A one-shot HTTP proxy on loopback: it keeps the request head and the command line of the
// process that sent it, then answers 200.
struct LoopbackProxy {
  int listener = -1;
  int port = 0;
  std::string head;
  std::string sender_cmdline;
  std::thread thread;
  pid_t* sender = nullptr;

  explicit LoopbackProxy(pid_t* sender_pid) : sender(sender_pid) {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listener, 1);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    thread = std::thread([this] {
      int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) return;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(conn, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<std::size_t>(n));
      }
      // The sender waits for the answer, so its command line can still be read.
      sender_cmdline = test::read_all("/proc/" + std::to_string(*sender) + "/cmdline");
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)::write(conn, answer.data(), answer.size());
      ::close(conn);
    });
  }
  ~LoopbackProxy() {
    if (thread.joinable()) thread.join();
    ::close(listener);
  }
};

TEST(CurlConfig, CredentialsReachTheProxyButNotTheCommandLine) {
  pid_t pid = 0;
  LoopbackProxy proxy(&pid);
  const std::string password = "s3cret\"pass";
  const std::string url = "http://relay-user:s3cret%22pass@127.0.0.1:" + std::to_string(proxy.port);
  apply_proxy_settings(nullptr);
  nlohmann::json settings{{"networkProxy", {{"mode", "custom"}, {"url", url}, {"bypass", "<local>"}}}};
  apply_proxy_settings(&settings);
  auto config = build_curl_proxy_config();
  ASSERT_TRUE(config);
  apply_proxy_settings(nullptr);

  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args{"curl", "-sS", "--config", "-", "http://download.invalid/catalog.json"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  ASSERT_EQ(::posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ASSERT_EQ(::write(in[1], config->data(), config->size()), static_cast<ssize_t>(config->size()));
  ::close(in[1]);
  std::string body;
  char buf[256];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) body.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  proxy.thread.join();

  EXPECT_EQ(body, "ok");
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_NE(proxy.head.find("GET http://download.invalid/catalog.json"), std::string::npos) << proxy.head;
  EXPECT_NE(proxy.head.find("Proxy-Authorization: Basic " + base::base64_encode("relay-user:" + password)),
            std::string::npos)
      << proxy.head;
  EXPECT_FALSE(proxy.sender_cmdline.empty());
  EXPECT_EQ(proxy.sender_cmdline.find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace host::network_proxy
