// Input, resize and closing of open terminals.
#include "domain/local_terminal/local_terminal.hpp"

namespace host::local_terminal {
namespace {

std::string not_open(const std::string& id) { return "terminal " + id + " is not open"; }

}  // namespace

void LocalTerminal::close() {
  // Set before the wake, so that a thread stirred by it already finds the terminal closed.
  closed.store(true);
  {
    std::lock_guard lock(writer_mu);
    input.clear();
    // Must be reset with the text: write_terminal_input subtracts it from the unsigned size, which
    // would wrap if it were larger.
    input_sent = 0;
  }
  platform::signal_wake(wake.get());
  // The keeper ends the tree once its life pipe closes; processes that left the terminal's
  // session or ignore the hang-up are ended with it.
  std::lock_guard lock(child_mu);
  life = platform::Fd();
}

// A terminal that is closed but still registered counts as not open. The shared pointer keeps the
// terminal alive for the caller even if it leaves the registry meanwhile.
std::expected<std::shared_ptr<LocalTerminal>, std::string> find_open_terminal(TerminalRegistry& registry,
                                                                              const std::string& terminal_id) {
  std::lock_guard lock(registry.mu);
  auto it = registry.terminals.find(terminal_id);
  if (it == registry.terminals.end() || it->second->closed.load()) return std::unexpected(not_open(terminal_id));
  return it->second;
}

std::expected<void, std::string> write_terminal_input(TerminalRegistry& registry, const std::string& terminal_id,
                                                      std::string_view bytes) {
  if (bytes.size() > kInputLimit) return std::unexpected(std::string("terminal input is too large"));
  auto terminal = find_open_terminal(registry, terminal_id);
  if (!terminal) return std::unexpected(terminal.error());
  LocalTerminal& t = **terminal;
  {
    std::lock_guard lock(t.writer_mu);
    if (t.input_failure) return std::unexpected(*t.input_failure);
    // Only unsent bytes count towards the limit of 1048576: with 1000000 waiting, 48576 more still
    // fit and 50000 are refused whole.
    if (t.input.size() - t.input_sent + bytes.size() > kInputQueueLimit)
      return std::unexpected("terminal input is full: the program has not read " +
                             std::to_string(t.input.size() - t.input_sent) + " bytes of earlier input");
    // Drops the part already written: 300 bytes with 100 sent become 200, and the new input goes
    // after them.
    t.input.erase(0, t.input_sent);
    t.input_sent = 0;
    t.input.append(bytes);
  }
  // Signalled after writer_mu is released, so the woken thread need not wait for this call to let
  // go of it.
  platform::signal_wake(t.wake.get());
  return {};
}

std::expected<void, std::string> resize_terminal(LocalTerminal& terminal, std::uint32_t cols, std::uint32_t rows) {
  // Held to the end, so two resizes can't mix their pty call and stored size. Take size_mu before
  // master_mu here and elsewhere.
  std::lock_guard size_lock(terminal.size_mu);
  if (terminal.cols == cols && terminal.rows == rows) return {};
  std::lock_guard master_lock(terminal.master_mu);
  if (auto r = platform::resize_pty(terminal.master.get(), static_cast<std::uint16_t>(rows),
                                    static_cast<std::uint16_t>(cols));
      !r)
    return std::unexpected(r.error());
  // Stored only after the pty took the size; after a failure the same size can be tried again
  // instead of being passed over as unchanged.
  terminal.cols = cols;
  terminal.rows = rows;
  return {};
}

// The entry leaves the registry under its lock, but close() runs after the release, so other
// lookups don't wait for it. An unknown id does nothing.
void close_terminal(TerminalRegistry& registry, const std::string& terminal_id) {
  std::shared_ptr<LocalTerminal> removed;
  {
    std::lock_guard lock(registry.mu);
    if (auto it = registry.terminals.find(terminal_id); it != registry.terminals.end()) {
      removed = std::move(it->second);
      registry.terminals.erase(it);
    }
  }
  if (removed) removed->close();
}

void close_session_terminals(TerminalRegistry& registry, const std::string& session_id) {
  std::vector<std::shared_ptr<LocalTerminal>> removed;
  {
    std::lock_guard lock(registry.mu);
    for (auto it = registry.terminals.begin(); it != registry.terminals.end();) {
      if (it->second->session_id == session_id) {
        removed.push_back(std::move(it->second));
        // erase hands back the next entry, so the iterator moves on by itself only when nothing
        // was erased.
        it = registry.terminals.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : removed) t->close();
}

void close_all_terminals(TerminalRegistry& registry) {
  std::unordered_map<std::string, std::shared_ptr<LocalTerminal>> all;
  {
    std::lock_guard lock(registry.mu);
    // The swap empties the registry in one step; a terminal registered after it is not among those
    // closed here.
    all.swap(registry.terminals);
  }
  for (auto& [id, t] : all) t->close();
}

}  // namespace host::local_terminal
