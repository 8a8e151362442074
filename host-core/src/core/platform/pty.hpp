#pragma once
// Our stand-in for the Windows pseudo console: a pty whose terminal side is held by a keeper
// (the host program as the leader of the pty's session, see pty_keeper.hpp) that runs the
// command and ends everything the command started with the terminal. Failures are the
// system's own texts.
#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace host::platform {

template <typename T>
using PtyResult = std::expected<T, std::string>;

// A file descriptor closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct PtyPair {
  Fd master;  // close-on-exec: no child but the one started on it inherits it
  Fd child;   // the terminal side, released once the command started
};

struct PtyCommand {
  std::string program;  // a name without a folder is looked up on PATH
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::pair<std::string, std::string>> env;  // set on top of the host's environment
  std::string keeper;  // the host program that holds the terminal's processes
};

struct PtyChild {
  pid_t pid = -1;  // the keeper: the session's leader, exits with the command's exit code
  Fd life;         // closing it ends the terminal's whole tree
};

PtyResult<PtyPair> open_pty(std::uint16_t rows, std::uint16_t cols);
// Starts the command on the terminal side under its keeper.
PtyResult<PtyChild> spawn_on_pty(const PtyPair& pty, const PtyCommand& command);
// The path of the running program, the keeper of its terminals.
PtyResult<std::string> own_program();
PtyResult<void> resize_pty(int master, std::uint16_t rows, std::uint16_t cols);
// A second descriptor of the master, for the writer or the reader.
PtyResult<Fd> duplicate(int master);
// Writes every byte; EINTR is retried.
PtyResult<void> write_all(int fd, const char* data, std::size_t size);
// Reads and writes of the master (and every descriptor duplicated from it) no longer wait.
PtyResult<void> set_nonblocking(int fd);
// Writes what the pty takes now without waiting (EINTR is retried): the count, 0 when full.
PtyResult<std::size_t> write_ready(int fd, const char* data, std::size_t size);

// A descriptor that polls readable once signalled, until cleared: how a thread waiting in
// poll on a pty learns that it has more to do.
PtyResult<Fd> make_wake();
void signal_wake(int fd);
void clear_wake(int fd);

enum class ReadKind { data, end, interrupted, not_ready, failed };
struct ReadOutcome {
  ReadKind kind = ReadKind::end;
  std::size_t count = 0;
  std::string error;
};
// EIO is how Linux reports that every terminal-side descriptor is closed: the end of output.
// not_ready: a non-blocking master has nothing to read now.
ReadOutcome read_pty(int master, char* buffer, std::size_t size);

// Waits for the child to end without reaping it: its id stays taken until reap_child.
bool wait_child_exit(pid_t pid);
// Reaps the child: its exit code (128 + signal for a signal), or none.
std::optional<std::uint32_t> reap_child(pid_t pid);

}  // namespace host::platform
