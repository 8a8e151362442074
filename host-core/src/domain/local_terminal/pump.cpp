#include "domain/local_terminal/pump.hpp"

#include <poll.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "core/base/base64.hpp"
#include "core/logging/logging.hpp"

namespace host::local_terminal {
namespace {

using Json = nlohmann::json;

void emit(const TerminalEventSink& sink, const std::string& id, Json event) {
  if (sink && sink->emit) sink->emit(id, std::move(event));
}

bool backlogged(const TerminalEventSink& sink) {
  return sink && sink->queued_bytes && sink->queued_bytes() > kOutputBacklogLimit;
}

// How long a pump that holds back its output waits before it looks at the backlog again.
constexpr int kBacklogPollMs = 10;

Json exit_event(std::optional<std::uint32_t> code) {
  return Json{{"type", "exit"}, {"code", code ? Json(*code) : Json(nullptr)}};
}

void remove_if_closed(TerminalRegistry& registry, const std::string& id) {
  std::lock_guard lock(registry.mu);
  if (auto it = registry.terminals.find(id); it != registry.terminals.end() && it->second->closed.load())
    registry.terminals.erase(it);
}

void append_replay(LocalTerminal& t, const char* data, std::size_t n) {
  std::lock_guard lock(t.replay_mu);
  t.replay.insert(t.replay.end(), data, data + n);
  if (t.replay.size() > kReplayLimit) t.replay.erase(t.replay.begin(), t.replay.end() - kReplayLimit);
}

bool has_input(LocalTerminal& t) {
  std::lock_guard lock(t.writer_mu);
  return !t.closed.load() && t.input_sent < t.input.size();
}

// As much of the queued input as the pty takes now. A failed write drops the rest; the next
// input request reports it.
void write_input(LocalTerminal& t) {
  std::lock_guard lock(t.writer_mu);
  while (!t.closed.load() && t.input_sent < t.input.size()) {
    auto n = platform::write_ready(t.writer.get(), t.input.data() + t.input_sent, t.input.size() - t.input_sent);
    if (!n) t.input_failure = n.error();
    if (!n || *n == 0) break;
    t.input_sent += *n;
  }
  if (t.input_failure || t.input_sent == t.input.size()) {
    t.input.clear();
    t.input_sent = 0;
  }
}

void drop_input(LocalTerminal& t) {
  std::lock_guard lock(t.writer_mu);
  t.input.clear();
  t.input_sent = 0;
}

void pump_terminal_output(std::string id, platform::Fd reader, std::shared_ptr<LocalTerminal> terminal,
                          TerminalEventSink sink, std::shared_ptr<TerminalRegistry> registry) {
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    // While the events' reader lags, the pty is left unread (its hang-up too, which poll
    // would report at once); the backlog is looked at again shortly.
    const bool hold = backlogged(sink);
    pollfd fds[3] = {{hold ? -1 : reader.get(), POLLIN, 0},
                     {has_input(*terminal) ? terminal->writer.get() : -1, POLLOUT, 0},
                     {terminal->wake.get(), POLLIN, 0}};
    if (::poll(fds, 3, hold ? kBacklogPollMs : -1) < 0) {
      if (errno == EINTR) continue;
      logging::get(logging::kHostTarget)->warn("terminal read failed terminal_id={} error={}", id, std::strerror(errno));
      break;
    }
    if (fds[2].revents) platform::clear_wake(fds[2].fd);
    if (fds[1].revents) write_input(*terminal);
    if (!fds[0].revents) continue;
    auto got = platform::read_pty(reader.get(), buffer.data(), buffer.size());
    if (got.kind == platform::ReadKind::interrupted || got.kind == platform::ReadKind::not_ready) continue;
    if (got.kind == platform::ReadKind::failed) {
      logging::get(logging::kHostTarget)->warn("terminal read failed terminal_id={} error={}", id, got.error);
      break;
    }
    if (got.kind == platform::ReadKind::end) break;
    append_replay(*terminal, buffer.data(), got.count);
    emit(sink, id, Json{{"type", "output"}, {"data", base::base64_encode(std::string_view(buffer.data(), got.count))}});
  }
  drop_input(*terminal);
  // Waited for without reaping, so that a close meanwhile can still signal the session safely.
  std::optional<std::uint32_t> code;
  if (platform::wait_child_exit(terminal->pid)) {
    std::lock_guard lock(terminal->child_mu);
    code = platform::reap_child(terminal->pid);
    terminal->reaped = true;
  }
  terminal->closed.store(true);
  remove_if_closed(*registry, id);
  emit(sink, id, exit_event(code));
}

}  // namespace

std::expected<void, std::string> spawn_output_pump(const std::shared_ptr<LocalTerminal>& terminal,
                                                   const std::shared_ptr<TerminalRegistry>& registry,
                                                   TerminalEventSink sink) {
  std::expected<platform::Fd, std::string> reader = [&] {
    std::lock_guard lock(terminal->master_mu);
    return platform::duplicate(terminal->master.get());
  }();
  if (!reader) {
    terminal->close();
    {
      std::lock_guard lock(registry->mu);
      registry->terminals.erase(terminal->id);
    }
    emit(sink, terminal->id, exit_event(std::nullopt));
    logging::get(logging::kHostTarget)
        ->warn("terminal reader unavailable terminal_id={} error={}", terminal->id, reader.error());
    return {};
  }
  try {
    std::thread(pump_terminal_output, terminal->id, std::move(*reader), terminal, std::move(sink), registry).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(std::string("cannot start terminal output thread: ") + e.what());
  }
  return {};
}

}  // namespace host::local_terminal
