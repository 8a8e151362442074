// Opening a session's terminal, or handing back the one it already has.
#include <algorithm>
#include <cstdlib>
#include <tuple>
#include <thread>

#include "core/base/ids.hpp"
#include "core/base/utf8.hpp"
#include "domain/local_terminal/local_terminal.hpp"
#include "domain/local_terminal/pump.hpp"
#include "tools/shell/command_shells.hpp"

namespace host::local_terminal {
namespace {

std::string copy_replay(LocalTerminal& t) {
  std::lock_guard lock(t.replay_mu);
  return std::string(t.replay.begin(), t.replay.end());
}

OpenOutcome open_terminal(const std::shared_ptr<TerminalRegistry>& registry, const std::string& session_id,
                          platform::PtyCommand command, std::uint32_t cols, std::uint32_t rows, TerminalEventSink sink) {
  std::tie(cols, rows) = clamp_size(cols, rows);
  std::unique_lock lock(registry->mu);
  for (auto& [id, t] : registry->terminals) {
    if (t->session_id != session_id || t->closed.load()) continue;
    if (auto sized = resize_terminal(*t, cols, rows); !sized) return std::unexpected(sized.error());
    return OpenResult{t->id, copy_replay(*t), command.cwd, cols, rows};
  }
  std::erase_if(registry->terminals, [](const auto& entry) { return entry.second->closed.load(); });

  auto pty = platform::open_pty(static_cast<std::uint16_t>(rows), static_cast<std::uint16_t>(cols));
  if (!pty) return std::unexpected("cannot open pty: " + pty.error());
  command.env.emplace_back("TERM", "xterm-256color");
  command.env.emplace_back("COLORTERM", "truecolor");
  if (registry->keeper.empty()) {
    auto own = platform::own_program();
    if (!own) return std::unexpected("cannot start shell: " + own.error());
    command.keeper = std::move(*own);
  } else {
    command.keeper = registry->keeper;
  }
  auto child = platform::spawn_on_pty(*pty, command);
  if (!child) return std::unexpected("cannot start shell: " + child.error());
  pty->child = platform::Fd();
  auto terminal = std::make_shared<LocalTerminal>();
  terminal->pid = child->pid;
  terminal->life = std::move(child->life);
  // The writer, the output reader and the master share one open file, so all of them turn
  // non-blocking here: the output thread waits for either in poll.
  auto nonblocking = platform::set_nonblocking(pty->master.get());
  auto writer = platform::duplicate(pty->master.get());
  auto wake = platform::make_wake();
  if (!nonblocking || !writer || !wake) {
    terminal->close();
    platform::reap_child(terminal->pid);
    return std::unexpected("cannot write to pty: " +
                           (!nonblocking ? nonblocking.error() : !writer ? writer.error() : wake.error()));
  }
  terminal->wake = std::move(*wake);
  terminal->id = "local_term_" + base::new_random_uuid();
  terminal->session_id = session_id;
  terminal->master = std::move(pty->master);
  terminal->writer = std::move(*writer);
  terminal->cols = cols;
  terminal->rows = rows;
  registry->terminals[terminal->id] = terminal;
  lock.unlock();

  if (auto started = spawn_output_pump(terminal, registry, std::move(sink)); !started) {
    close_terminal(*registry, terminal->id);
    return std::unexpected(started.error());
  }
  return OpenResult{terminal->id, {}, command.cwd, cols, rows};
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> clamp_size(std::uint32_t cols, std::uint32_t rows) {
  cols = cols == 0 ? 80 : std::clamp<std::uint32_t>(cols, 20, 500);
  rows = rows == 0 ? 24 : std::clamp<std::uint32_t>(rows, 5, 200);
  return {cols, rows};
}

std::string local_shell_program() {
  if (const char* comspec = std::getenv("COMSPEC"); comspec && !base::trim(comspec).empty()) return comspec;
  // In place of cmd.exe: the machine's bash, as the shell commands find it.
  auto bash = tools::shell::find_git_bash(tools::shell::real_shell_host());
  return bash ? *bash : std::string("bash");
}

OpenOutcome open_local_terminal(const std::shared_ptr<TerminalRegistry>& registry, const std::string& session_id,
                                const std::string& cwd, std::uint32_t cols, std::uint32_t rows, TerminalEventSink sink) {
  return open_terminal(registry, session_id, {local_shell_program(), {}, cwd, {}, {}}, cols, rows, std::move(sink));
}

OpenOutcome open_remote_terminal(const std::shared_ptr<TerminalRegistry>& registry, const std::string& session_id,
                                 const std::string& program, const std::vector<std::string>& args,
                                 const std::vector<std::pair<std::string, std::string>>& env, const std::string& cwd,
                                 std::uint32_t cols, std::uint32_t rows, TerminalEventSink sink) {
  return open_terminal(registry, session_id, {program, args, cwd, env, {}}, cols, rows, std::move(sink));
}

}  // namespace host::local_terminal
