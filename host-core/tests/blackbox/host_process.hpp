#pragma once
// The built host program as a child process, spoken to over pipes.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

extern char** environ;

namespace host::test {

// A catalog address on a loopback port that refuses every connection.
inline constexpr const char* kClosedCatalogUrl = "http://127.0.0.1:9/plugins/catalog.json";

struct HostOptions {
  std::map<std::string, std::optional<std::string>> env;  // nullopt removes the variable
  std::vector<std::string> args;
  std::string cwd;
};

class HostProcess {
 public:
  explicit HostProcess(HostOptions opts = {}) : stderr_path_(scratch_ / "stderr") {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
      std::string kv(*e);
      auto eq = kv.find('=');
      if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // A home of its own, and a catalog address on loopback where nothing listens: a test host
    // never writes into the real home folder nor sends a byte beyond this machine.
    env["HOME"] = scratch_ / "home";
    env.erase("XDG_CONFIG_HOME");
    env["YORL_VODE_PLUGIN_MARKET_URL"] = kClosedCatalogUrl;
    std::filesystem::create_directory(scratch_ / "home");
    for (const auto& [k, v] : opts.env) {
      if (v) env[k] = *v; else env.erase(k);
    }
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<std::string> arg_strings{YORL_HOST_BINARY};
    arg_strings.insert(arg_strings.end(), opts.args.begin(), opts.args.end());
    // Everything the child needs is prepared before fork: it may not allocate.
    std::vector<char*> argv, envp;
    for (auto& a : arg_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ == 0) {
      int err = ::open(stderr_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      if (!opts.cwd.empty() && ::chdir(opts.cwd.c_str()) != 0) ::_exit(126);
      ::execve(argv[0], argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }

  ~HostProcess() {
    close_stdin();
    close_stdout();
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  void write_raw(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(stdin_, bytes.data(), bytes.size());
      if (n <= 0) throw std::runtime_error("write to host failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void send(std::string_view line) { write_raw(std::string(line) + "\n"); }
  void send_json(const nlohmann::json& request) { send(request.dump()); }

  // The next stdout line without its newline; nothing at end of output or after the timeout.
  // Lines that read_answer passed over come first, in the order they arrived.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    if (!held_.empty()) {
      std::string line = std::move(held_.front());
      held_.pop_front();
      return line;
    }
    return read_fresh_line(timeout);
  }
  std::optional<nlohmann::json> read_json(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    auto line = read_line(timeout);
    if (!line) return std::nullopt;
    return nlohmann::json::parse(*line);
  }

  // The answer to request `id`, wherever it comes among the other lines: a notification, a
  // request of the host's own or another request's answer may come first. Those wait for
  // read_line in their order; when `notes` is given, the notifications among them (and those
  // already waiting) go there instead. Nothing when the answer does not come in time.
  std::optional<nlohmann::json> read_answer(const nlohmann::json& id,
                                            std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                            std::vector<nlohmann::json>* notes = nullptr) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::deque<std::string> kept;
    std::optional<nlohmann::json> found;
    // Sorts one line: the answer ends the search, a notification may go to `notes`.
    auto take = [&](std::string line) {
      nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
      const bool object = j.is_object();
      if (object && !j.contains("method") && j.contains("id") && j["id"] == id) {
        found = std::move(j);
      } else if (notes && object && j.contains("method") && !j.contains("id")) {
        notes->push_back(std::move(j));
      } else {
        kept.push_back(std::move(line));
      }
    };
    while (!found && !held_.empty()) {
      take(std::move(held_.front()));
      held_.pop_front();
    }
    while (!found) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto line = read_fresh_line(std::max(left, std::chrono::milliseconds(0)));
      if (!line) break;
      take(std::move(*line));
    }
    held_.insert(held_.begin(), std::make_move_iterator(kept.begin()), std::make_move_iterator(kept.end()));
    return found;
  }

  void close_stdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void close_stdout() {
    if (stdout_ >= 0) ::close(stdout_);
    stdout_ = -1;
  }

  // Ends the host as a crash would, with no orderly stop.
  void kill_now() {
    if (pid_ <= 0 || exit_code_) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    exit_code_ = -1;
  }

  // The exit code, or -1 when the host did not end in time (it is killed then).
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    if (exit_code_) return *exit_code_;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        exit_code_ = -1;
        return -1;
      }
      ::usleep(5000);
    }
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return *exit_code_;
  }

  std::string stderr_text() const { return read_all(stderr_path_); }
  pid_t pid() const { return pid_; }

  // Whether the host's standard error comes to hold `text`: woken by each write to it, so a
  // line logged from another of the host's threads is awaited as the event it is.
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const int watch = ::inotify_init1(IN_CLOEXEC);
    if (watch < 0 || ::inotify_add_watch(watch, stderr_path_.c_str(), IN_MODIFY) < 0) {
      if (watch >= 0) ::close(watch);
      return stderr_text().find(text) != std::string::npos;
    }
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool found = false;
    while (!(found = stderr_text().find(text) != std::string::npos)) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{watch, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char events[4096];
      (void)!::read(watch, events, sizeof events);
    }
    ::close(watch);
    return found || stderr_text().find(text) != std::string::npos;
  }

 private:
  // The next line from the pipe itself.
  std::optional<std::string> read_fresh_line(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{stdout_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[65536];
      ssize_t n = ::read(stdout_, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<std::size_t>(n));
    }
  }

  TempDir scratch_;
  std::string stderr_path_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string buffer_;
  std::deque<std::string> held_;  // lines read_answer passed over
  std::optional<int> exit_code_;
};

}  // namespace host::test
