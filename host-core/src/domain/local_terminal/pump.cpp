#include "domain/local_terminal/pump.hpp"

#include <system_error>
#include <thread>
#include <vector>

#include "core/base/base64.hpp"
#include "core/logging/logging.hpp"

namespace host::local_terminal {
namespace {

using Json = nlohmann::json;

void emit(const TerminalEventSink& sink, const std::string& id, Json event) {
  if (sink && *sink) (*sink)(id, std::move(event));
}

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

void pump_terminal_output(std::string id, platform::Fd reader, std::shared_ptr<LocalTerminal> terminal,
                          TerminalEventSink sink, std::shared_ptr<TerminalRegistry> registry) {
  std::vector<char> buffer(kReadChunk);
  for (;;) {
    auto got = platform::read_pty(reader.get(), buffer.data(), buffer.size());
    if (got.kind == platform::ReadKind::interrupted) continue;
    if (got.kind == platform::ReadKind::failed) {
      logging::get(logging::kHostTarget)->warn("terminal read failed terminal_id={} error={}", id, got.error);
      break;
    }
    if (got.kind == platform::ReadKind::end) break;
    append_replay(*terminal, buffer.data(), got.count);
    emit(sink, id, Json{{"type", "output"}, {"data", base::base64_encode(std::string_view(buffer.data(), got.count))}});
  }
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
