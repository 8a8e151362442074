#pragma once
// A local S3 for tests: support/s3_fixture.py runs moto_server on loopback behind a proxy
// that checks every request's signature independently, logs it and injects the faults a
// test writes into its faults file. One instance serves a whole test program.
// With YORL_TEST_S3_STAND naming the stand.json of support/seaweedfs.py, the proxy stands
// in front of that SeaweedFS instead, which the whole test run shares.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

extern char** environ;

namespace host::test {

inline constexpr const char* kS3AccessKey = "AKIATESTKEY";
inline constexpr const char* kS3Secret = "test-secret-key";
inline constexpr const char* kS3Bucket = "bk1";

class LocalS3 {
 public:
  LocalS3() {
    const int upstream = seaweedfs_port();
    if (upstream == 0 && std::system("command -v moto_server >/dev/null 2>&1") != 0)
      throw std::runtime_error("moto_server is not installed: these tests need moto 5 (see scripts/install-deps)");
    test::write_all(faults_path(), "[]");
    const std::string script = std::string(YORL_HOST_TESTS_DIR) + "/support/s3_fixture.py";
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    const std::string log = log_path(), faults = faults_path();
    std::vector<std::string> args{"python3", script, "--log", log, "--faults", faults,
                                  "--access-key", kS3AccessKey, "--secret", kS3Secret, "--bucket", kS3Bucket};
    if (upstream != 0) {
      args.push_back("--upstream-port");
      args.push_back(std::to_string(upstream));
    }
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    out_ = ::fdopen(out[0], "r");
    int proxy = 0, tls = 0;
    if (!out_ || std::fscanf(out_, "READY %d %d", &proxy, &tls) != 2)
      throw std::runtime_error("the local S3 did not start (python3, moto_server and openssl are needed)");
    port_ = proxy;
    tls_port_ = tls;
  }

  ~LocalS3() {
    ::close(stdin_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    if (out_) std::fclose(out_);
  }

  // Which server answers behind the proxy, for tests that meet a difference between them.
  static bool is_seaweedfs() { return std::getenv("YORL_TEST_S3_STAND") != nullptr; }

  static LocalS3& shared() {
    static LocalS3 instance;
    return instance;
  }

  std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string self_signed_endpoint() const { return "https://127.0.0.1:" + std::to_string(tls_port_); }

  // Rules are tried in order; the first that matches a request decides what happens to it.
  void set_faults(const nlohmann::json& rules) {
    const std::string tmp = faults_path() + ".tmp";
    test::write_all(tmp, rules.dump());
    std::filesystem::rename(tmp, faults_path());
  }
  void clear_faults() { set_faults(nlohmann::json::array()); }

  // A rule {"action": "hold", "name": N} keeps each request it matches until release(N);
  // a released name stays released. held(N) returns once the proxy holds such a request
  // (false when the proxy ended first).
  bool held(const std::string& name) {
    const std::string want = "HELD " + name + "\n";
    char line[512];
    while (out_ && std::fgets(line, sizeof line, out_))
      if (want == line) return true;
    return false;
  }
  void release(const std::string& name) {
    const std::string line = "release " + name + "\n";
    if (::write(stdin_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      throw std::runtime_error("the local S3 is gone");
  }

  // The logged requests from the `from`-th on.
  std::vector<nlohmann::json> requests(std::size_t from = 0) const {
    std::vector<nlohmann::json> out;
    std::istringstream lines(test::read_all(log_path()));
    std::string line;
    std::size_t i = 0;
    while (std::getline(lines, line))
      if (!line.empty() && i++ >= from) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::size_t mark() const { return requests().size(); }

 private:
  // The S3 port of the running SeaweedFS, or 0 for moto.
  static int seaweedfs_port() {
    const char* stand = std::getenv("YORL_TEST_S3_STAND");
    if (!stand) return 0;
    if (!std::filesystem::exists(stand))
      throw std::runtime_error(std::string("SeaweedFS is not running (no ") + stand +
                               "): its start test failed or did not run; scripts/install-deps builds it");
    const auto port = nlohmann::json::parse(test::read_all(stand)).value("s3_port", 0);
    if (port <= 0) throw std::runtime_error(std::string("no S3 port in ") + stand);
    return port;
  }

  std::string log_path() const { return dir_ / "requests.jsonl"; }
  std::string faults_path() const { return dir_ / "faults.json"; }

  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
  int port_ = 0;
  int tls_port_ = 0;
};

}  // namespace host::test
