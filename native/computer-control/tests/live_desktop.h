// Real parts for the black-box tests: an Xvfb on a free display, the built program speaking
// JSON lines, helper X clients, and a private session bus.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

extern char **environ;

namespace computer_control::testing {

// A child with pipes on its standard input and output; killed with its group when dropped.
class Child {
 public:
  Child(std::vector<std::string> argv, const std::map<std::string, std::string> &env = {},
        const std::string &errors = "/dev/null") {
    int in[2], out[2];
    EXPECT_EQ(pipe(in), 0);
    EXPECT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::map<std::string, std::string> vars;
    for (char **e = environ; *e; e++) {
      std::string kv = *e;
      size_t eq = kv.find('=');
      if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto &[k, v] : env) {
      if (v == "-") vars.erase(k);
      else vars[k] = v;
    }
    std::vector<std::string> envText;
    for (auto &[k, v] : vars) envText.push_back(k + "=" + v);
    std::vector<char *> envp, args;
    for (auto &s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);
    for (auto &s : argv) args.push_back(s.data());
    args.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data()), 0) << argv[0];
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0 && !reaped_) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }

  void write(const std::string &text) { (void)!::write(in_, text.data(), text.size()); }
  void closeInput() {
    close(in_);
    in_ = -1;
  }
  // One line of output, without its line feed; nothing once the time is up or output ended.
  std::optional<std::string> readLine(int timeoutMs = 10000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      size_t nl = buffer_.find('\n');
      if (nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
      if (left <= 0) return std::nullopt;
      pollfd fd{out_, POLLIN, 0};
      if (poll(&fd, 1, left) <= 0) continue;
      char chunk[65536];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, size_t(n));
    }
  }
  std::string readAll(int timeoutMs = 10000) {
    std::string all;
    while (auto line = readLine(timeoutMs)) all += *line + "\n";
    return all + buffer_;
  }
  // The exit status, or -1 when it did not end in time.
  int wait(int timeoutMs = 10000) {
    for (int waited = 0; waited < timeoutMs; waited += 10) {
      int status;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      }
      usleep(10000);
    }
    return -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  bool reaped_ = false;
  std::string buffer_;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/cc-test-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

// Xvfb on a display it picks itself.
class Xvfb {
 public:
  explicit Xvfb(const std::string &size = "1280x800x24")
      : server_({"Xvfb", "-displayfd", "1", "-screen", "0", size, "-nolisten", "tcp", "-noreset"}) {
    std::optional<std::string> number = server_.readLine(15000);
    EXPECT_TRUE(number) << "Xvfb did not start";
    display_ = ":" + number.value_or("0");
  }
  const std::string &display() const { return display_; }

 private:
  Child server_;
  std::string display_;
};

// The built program, one request and one answer at a time.
class Program {
 public:
  explicit Program(std::map<std::string, std::string> env, const std::string &errors = "/dev/null")
      : child_({CC_BINARY}, env, errors) {}
  nlohmann::json call(const std::string &method, nlohmann::json params = nlohmann::json::object(), int timeoutMs = 20000) {
    child_.write(nlohmann::json{{"id", ++id_}, {"method", method}, {"params", params}}.dump() + "\n");
    std::optional<std::string> line = child_.readLine(timeoutMs);
    if (!line) {
      ADD_FAILURE() << method << ": no answer";
      return nullptr;
    }
    nlohmann::json answer = nlohmann::json::parse(*line);
    EXPECT_EQ(answer["id"], id_);
    return answer;
  }
  Child &child() { return child_; }

 private:
  Child child_;
  int64_t id_ = 0;
};

inline std::string readFile(const std::string &path) {
  std::FILE *f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  std::string s;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Waits until the predicate holds, up to the time given.
template <typename P>
bool eventually(P predicate, int timeoutMs = 10000) {
  for (int waited = 0; waited < timeoutMs; waited += 50) {
    if (predicate()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return predicate();
}

}  // namespace computer_control::testing
