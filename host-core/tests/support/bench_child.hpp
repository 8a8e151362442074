#pragma once
// A child program spoken to over two pipes: lines out, lines back. The benchmarks drive
// the built host and the echo baseline through this one driver.
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace host::bench {

// Where a sequential round trip runs matters more than what the child does: a child the
// kernel happens to put on the driver's CPU answers several times faster than one it puts
// on another (two identical echo children measured 4-7x apart). While one of these lives,
// the driver keeps to its first allowed CPU and the children it starts get the others, so
// no child shares the driver's. With one CPU allowed nothing changes.
class PinnedApart {
 public:
  PinnedApart() {
    CPU_ZERO(&allowed_);
    if (::sched_getaffinity(0, sizeof allowed_, &allowed_) != 0 || CPU_COUNT(&allowed_) < 2) return;
    int first = 0;
    while (!CPU_ISSET(first, &allowed_)) ++first;
    cpu_set_t mine;
    CPU_ZERO(&mine);
    CPU_SET(first, &mine);
    if (::sched_setaffinity(0, sizeof mine, &mine) != 0) return;
    children_ = allowed_;
    CPU_CLR(first, &children_);
    pinned_ = true;
  }
  PinnedApart(const PinnedApart&) = delete;
  PinnedApart& operator=(const PinnedApart&) = delete;
  ~PinnedApart() {
    if (pinned_) ::sched_setaffinity(0, sizeof allowed_, &allowed_);
  }

  // The CPUs a child gets, or null when nothing is pinned.
  const cpu_set_t* children() const { return pinned_ ? &children_ : nullptr; }

 private:
  cpu_set_t allowed_{};
  cpu_set_t children_{};
  bool pinned_ = false;
};

class Child {
 public:
  Child(const char* binary, const std::string& data_dir, const cpu_set_t* cpus = nullptr) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    std::vector<std::string> env_strings;
    // A home inside the data folder and a catalog on a closed loopback port: the benchmark
    // writes nothing into the real home folder and sends nothing beyond this machine.
    for (char** e = environ; *e; ++e) {
      const std::string_view kv(*e);
      if (!kv.starts_with("HOME=") && !kv.starts_with("YORL_VODE_PLUGIN_MARKET_URL=")) env_strings.emplace_back(kv);
    }
    env_strings.push_back("HOME=" + data_dir + "/home");
    env_strings.push_back("YORL_VODE_PLUGIN_MARKET_URL=http://127.0.0.1:9/catalog.json");
    env_strings.push_back("YORL_VODE_DATA_DIR=" + data_dir);
    env_strings.push_back("YORL_VODE_LOG=error");
    std::vector<char*> envp;
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string path = binary;
    char* argv[] = {path.data(), nullptr};
    pid_ = ::fork();
    if (pid_ == 0) {
      if (cpus) ::sched_setaffinity(0, sizeof *cpus, cpus);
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
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { (void)finish(); }

  pid_t pid() const { return pid_; }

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
      if (pos_ == have_) fill();
      for (; pos_ < have_ && n > 0; --n) {
        const void* nl = std::memchr(buf_ + pos_, '\n', have_ - pos_);
        if (!nl) {
          pos_ = have_;
          break;
        }
        pos_ = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_) + 1;
      }
    }
  }

  // The next whole line, newline left off.
  std::string line() {
    std::string out;
    for (;;) {
      if (pos_ == have_) fill();
      for (; pos_ < have_; ++pos_) {
        if (buf_[pos_] == '\n') {
          ++pos_;
          return out;
        }
        out += buf_[pos_];
      }
    }
  }

  // Sends one request line and answers the next line back.
  std::string call(const std::string& request) {
    send(request + "\n");
    return line();
  }

  // Closes its input, waits for it to end and answers its peak resident size in bytes, as
  // /usr/bin/time -v reports it ("Maximum resident set size").
  long finish() {
    if (pid_ < 0) return peak_;
    ::close(to_);
    ::close(from_);
    int status = 0;
    struct rusage usage {};
    ::wait4(pid_, &status, 0, &usage);
    pid_ = -1;
    peak_ = usage.ru_maxrss * 1024L;
    return peak_;
  }

 private:
  void fill() {
    ssize_t r = ::read(from_, buf_, sizeof buf_);
    if (r <= 0) std::abort();
    pos_ = 0;
    have_ = static_cast<std::size_t>(r);
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  long peak_ = 0;
  char buf_[1 << 16];
  std::size_t pos_ = 0;
  std::size_t have_ = 0;
};

}  // namespace host::bench
