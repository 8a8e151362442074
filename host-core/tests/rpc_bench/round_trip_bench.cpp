// The round trip of a cheap request (app.health) through the built host, one at a time and
// with 32 in flight, against a bare echo child over the same pipes and the same driver.
// The host's sequential round trip should stay within a few times the echo's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr const char* kHealth = R"({"jsonrpc":"2.0","id":7,"method":"app.health"})"
                                "\n";

// A child spoken to over two pipes; lines out, lines back.
class Child {
 public:
  Child(const char* binary, const std::string& data_dir) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e) env_strings.emplace_back(*e);
    env_strings.push_back("YORL_VODE_DATA_DIR=" + data_dir);
    env_strings.push_back("YORL_VODE_LOG=error");
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = binary;
    char* argv[] = {path.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(null, 2);
      ::execve(argv[0], argv, envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Child() {
    ::close(to_);
    ::close(from_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  void send(const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      ssize_t w = ::write(to_, bytes.data() + done, bytes.size() - done);
      if (w <= 0) std::abort();
      done += static_cast<std::size_t>(w);
    }
  }

  // Reads until `n` more lines have come back.
  void receive(int n) {
    while (n > 0) {
      if (pos_ == have_) {
        ssize_t r = ::read(from_, buf_, sizeof buf_);
        if (r <= 0) std::abort();
        pos_ = 0;
        have_ = static_cast<std::size_t>(r);
      }
      for (; pos_ < have_ && n > 0; ++pos_) {
        if (buf_[pos_] == '\n') --n;
      }
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  char buf_[1 << 16];
  std::size_t pos_ = 0;
  std::size_t have_ = 0;
};

struct Children {
  std::string data_dir;
  std::unique_ptr<Child> host;
  std::unique_ptr<Child> echo;

  Children() {
    char tmpl[] = "/tmp/yorl-rpc-bench-XXXXXX";
    data_dir = ::mkdtemp(tmpl);
    host = std::make_unique<Child>(YORL_HOST_BINARY, data_dir);
    host->send(R"({"jsonrpc":"2.0","id":1,"method":"app.handshake","params":{"protocolVersion":11}})"
               "\n");
    host->receive(1);
    echo = std::make_unique<Child>(YORL_ECHO_BINARY, data_dir);
  }
  ~Children() {
    host.reset();
    echo.reset();
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
  }
};

Children& children() {
  static Children instance;
  return instance;
}

// The one driver for both children: `in_flight` requests written at once, then as many answers read.
void round_trips(benchmark::State& state, Child& child) {
  const int in_flight = static_cast<int>(state.range(0));
  std::string batch;
  for (int i = 0; i < in_flight; ++i) batch += kHealth;
  for (auto _ : state) {
    child.send(batch);
    child.receive(in_flight);
  }
  state.SetItemsProcessed(state.iterations() * in_flight);
}

void BM_EchoChild(benchmark::State& state) { round_trips(state, *children().echo); }
void BM_HostHealth(benchmark::State& state) { round_trips(state, *children().host); }

BENCHMARK(BM_EchoChild)->Arg(1)->Arg(32)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_HostHealth)->Arg(1)->Arg(32)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
