#pragma once
// Interactive terminals beside agent sessions: the registry of open terminals, opening (or handing
// back) a session's terminal, input, resize, closing, and one output thread per terminal that
// reads the pty, keeps the latest output for a hand-back and reports output and exit events.
// The registry has its own mutex and each terminal a lock per concern; request arms use them
// without the HostState lock. No call waits for a terminal's processes to end, nor on a program
// that does not read its input: input is queued, and the output thread writes it as the pty
// takes it. The output thread stops reading while the reader of its events lags far behind,
// so the pty holds up the program as a real terminal does.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/platform/pty.hpp"

namespace host::local_terminal {

inline constexpr std::size_t kReplayLimit = 131'072;
inline constexpr std::size_t kInputLimit = 262'144;
inline constexpr std::size_t kReadChunk = 16'384;
// Input a program has not read yet, at most: four of the largest writes.
inline constexpr std::size_t kInputQueueLimit = 4 * kInputLimit;
// Output events not yet taken by their reader, in bytes, above which the pty is not read.
inline constexpr std::size_t kOutputBacklogLimit = 4u << 20;

// Where a terminal's events go, from its output thread: `emit` takes the terminal id and an
// event object; `queued_bytes`, when set, tells how much of what `emit` took still waits for
// its reader.
struct TerminalEvents {
  std::function<void(const std::string& terminal_id, nlohmann::json event)> emit;
  std::function<std::size_t()> queued_bytes;
};
using TerminalEventSink = std::shared_ptr<TerminalEvents>;

struct LocalTerminal {
  std::string id;
  std::string session_id;

  std::mutex master_mu;
  platform::Fd master;
  // The writer, the input the program has not taken yet (from `input_sent` on) and the failure
  // of the last write, which the next input reports.
  std::mutex writer_mu;
  platform::Fd writer;
  std::string input;
  std::size_t input_sent = 0;
  std::optional<std::string> input_failure;
  platform::Fd wake;  // signalled when input is queued or the terminal is closed
  // The keeper of the terminal's processes and its life pipe, under one lock with the output
  // thread's reaping of the keeper.
  std::mutex child_mu;
  pid_t pid = -1;
  bool reaped = false;
  platform::Fd life;
  std::mutex replay_mu;
  std::deque<char> replay;
  std::mutex size_mu;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
  std::atomic<bool> closed{false};

  // Marks the terminal closed, drops its unwritten input and has its keeper end every process
  // the terminal started (a hang-up, then SIGKILL for what is left half a second later). Does
  // not wait for them.
  void close();
};

struct TerminalRegistry {
  std::string keeper;  // the program that holds each terminal's processes; empty: this program
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<LocalTerminal>> terminals;
};

struct OpenResult {
  std::string terminal_id;
  std::string replay;
  std::string cwd;
  std::uint32_t cols = 0;
  std::uint32_t rows = 0;
};

// 0 means 80 columns or 24 rows; otherwise held to 20..500 and 5..200.
std::pair<std::uint32_t, std::uint32_t> clamp_size(std::uint32_t cols, std::uint32_t rows);

// The command interpreter: COMSPEC when set and not blank, else bash (YORL_VODE_BASH or PATH).
std::string local_shell_program();

using OpenOutcome = std::expected<OpenResult, std::string>;
OpenOutcome open_local_terminal(const std::shared_ptr<TerminalRegistry>& registry, const std::string& session_id,
                                const std::string& cwd, std::uint32_t cols, std::uint32_t rows, TerminalEventSink sink);
OpenOutcome open_remote_terminal(const std::shared_ptr<TerminalRegistry>& registry, const std::string& session_id,
                                 const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& env, const std::string& cwd,
                                 std::uint32_t cols, std::uint32_t rows, TerminalEventSink sink);

// Queues the bytes for the program; refused when kInputQueueLimit would be passed.
std::expected<void, std::string> write_terminal_input(TerminalRegistry& registry, const std::string& terminal_id,
                                                      std::string_view bytes);
std::expected<std::shared_ptr<LocalTerminal>, std::string> find_open_terminal(TerminalRegistry& registry,
                                                                              const std::string& terminal_id);
// The size already obeys clamp_size; the same size leaves the pty alone.
std::expected<void, std::string> resize_terminal(LocalTerminal& terminal, std::uint32_t cols, std::uint32_t rows);
void close_terminal(TerminalRegistry& registry, const std::string& terminal_id);
void close_session_terminals(TerminalRegistry& registry, const std::string& session_id);
void close_all_terminals(TerminalRegistry& registry);

}  // namespace host::local_terminal
