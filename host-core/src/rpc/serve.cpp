#include "rpc/serve.hpp"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <semaphore>
#include <system_error>
#include <thread>

#include "core/base/utf8.hpp"
#include "core/keyboard/global_shortcut.hpp"
#include "domain/local_terminal/local_terminal.hpp"
#include "core/logging/logging.hpp"
#include "core/records/json_rpc_request.hpp"
#include "rpc/requests/config_sync_requests.hpp"
#include "rpc/transport/channel.hpp"
#include "rpc/transport/lines.hpp"
#include "rpc/transport/request_pool.hpp"
#include "rpc/transport/request_task.hpp"
#include "services/state/tool_calls.hpp"

namespace host::rpc {
namespace {

using Clock = std::chrono::steady_clock;
using Permits = std::counting_semaphore<kRequestPermits>;

struct WriterStatus {
  enum class Kind { Clean, Failed, Unavailable };
  Kind kind = Kind::Unavailable;
  std::string error;
};

// Everything the serve loop waits on arrives through this one queue.
struct Event {
  enum class Kind { Stdin, StdinEnded, Writer };
  Kind kind;
  StdinLine line;
  WriterStatus writer;
};

class EventQueue {
 public:
  void push(Event e) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(e));
    cv_.notify_one();
  }
  // False once the loop stopped reading input: the reader then ends.
  bool push_stdin(Event e) {
    std::lock_guard lk(mu_);
    if (!stdin_open_) return false;
    q_.push_back(std::move(e));
    cv_.notify_one();
    return true;
  }
  void close_stdin() {
    std::lock_guard lk(mu_);
    stdin_open_ = false;
    std::erase_if(q_, [](const Event& e) { return e.kind == Event::Kind::Stdin || e.kind == Event::Kind::StdinEnded; });
  }
  Event pop() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return !q_.empty(); });
    return take(lk);
  }
  std::optional<Event> pop_until(Clock::time_point deadline) {
    std::unique_lock lk(mu_);
    if (!cv_.wait_until(lk, deadline, [&] { return !q_.empty(); })) return std::nullopt;
    return take(lk);
  }

 private:
  Event take(std::unique_lock<std::mutex>&) {
    Event e = std::move(q_.front());
    q_.pop_front();
    return e;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Event> q_;
  bool stdin_open_ = true;
};

// Linux keeps 15 bytes of a thread name.
template <typename Thread>
void name_thread(Thread& t, std::string_view name) {
  std::string cut(name.substr(0, 15));
  ::pthread_setname_np(t.native_handle(), cut.c_str());
}

std::string thread_error_text(const std::system_error& e) { return os_error_text(e.code()); }

class Server {
 public:
  Server(const MethodTable& table, state::StateHandle state) : table_(table), state_(std::move(state)) {}

  std::expected<void, std::string> run(std::unique_ptr<ByteSource> input, std::unique_ptr<ByteSink> output) {
    auto [sender, receiver] = make_outbound_channel();
    sender_ = std::move(sender);
    permits_ = std::make_shared<Permits>(kRequestPermits);

    std::thread writer;
    try {
      writer = std::thread([rx = std::move(receiver), sink = std::move(output), events = events_]() mutable {
        WriterStatus status{WriterStatus::Kind::Clean, {}};
        try {
          while (auto line = rx.recv()) {
            if (auto written = write_all(*sink, *line); !written) {
              status = {WriterStatus::Kind::Failed, written.error()};
              break;
            }
          }
        } catch (const std::exception&) {
          status = {WriterStatus::Kind::Unavailable, {}};
        }
        Event e{Event::Kind::Writer, {}, status};
        events->push(std::move(e));
      });
    } catch (const std::system_error& e) {
      return std::unexpected("host stdout writer unavailable: " + thread_error_text(e));
    }
    name_thread(writer, "yorl-host-stdout");
    // The hook holds only a weak handle, so it never keeps the channel open at shutdown.
    keyboard::global_shortcut().spawn_thread([weak = sender_.downgrade()](std::string line) {
      if (auto live = weak.upgrade()) live->send(std::move(line));
    });

    std::thread reader;
    try {
      std::shared_ptr<ByteSource> source(std::move(input));
      reader = std::thread([source, events = events_] {
        read_lines(*source, [&](StdinLine line) {
          return events->push_stdin(Event{Event::Kind::Stdin, std::move(line), {}});
        });
        events->push_stdin(Event{Event::Kind::StdinEnded, {}, {}});
      });
    } catch (const std::system_error& e) {
      sender_.reset();
      wait_writer_without_limit();
      writer.detach();
      return std::unexpected("host stdin reader unavailable: " + thread_error_text(e));
    }
    name_thread(reader, "yorl-host-stdin");
    try {
      background_sync_ = std::jthread([state = state_, outbound = sender_](std::stop_token stop) {
        config_sync_rpc::run_background_sync(state, outbound, stop);
      });
      name_thread(background_sync_, "yorl-host-sync");
    } catch (const std::system_error& e) {
      // Serving goes on without automatic sync; a user-started run still works.
      logging::get(logging::kRpcTarget)->warn("config sync background task unavailable: {}", thread_error_text(e));
    }

    serve_loop();
    shutdown();
    reader.detach();
    writer.detach();
    if (exit_error_) return std::unexpected(*exit_error_);
    return {};
  }

 private:
  void serve_loop() {
    for (;;) {
      Event e = events_->pop();
      switch (e.kind) {
        case Event::Kind::StdinEnded:
          return;
        case Event::Kind::Stdin:
          if (e.line.kind == StdinLine::Kind::ReadError) {
            exit_error_ = "host stdin read failed: " + e.line.error;
            return;
          }
          if (e.line.kind == StdinLine::Kind::TooLong) {
            answer(e.line.id, std::unexpected(line_too_long()));
          } else {
            on_line(std::move(e.line.bytes));
          }
          break;
        case Event::Kind::Writer:
          writer_finished_ = true;
          exit_error_ = e.writer.kind == WriterStatus::Kind::Clean    ? std::string("host stdout writer stopped")
                        : e.writer.kind == WriterStatus::Kind::Failed ? "host stdout write failed: " + e.writer.error
                                                                      : std::string("host stdout writer status unavailable");
          return;
      }
    }
  }

  void on_line(std::string bytes) {
    std::string_view text = base::trim(bytes);
    if (text.empty()) return;
    auto request = records::parse_json_rpc_request(text);
    // The request holds what it needs of the line; a big line is not kept beside it.
    std::string().swap(bytes);
    if (!request) {
      answer(nullptr, std::unexpected(parse_error(request.error())));
      return;
    }
    if (!request->id || request->id->value.is_null()) return;  // notifications get no answer
    if (!permits_->try_acquire()) {
      answer(*request->id, std::unexpected(overloaded()));
      return;
    }
    nlohmann::json params = request->params && !request->params->is_null() ? std::move(*request->params)
                                                                             : nlohmann::json::object();
    start_task(std::move(*request->id), std::move(request->method), std::move(params));
  }

  void start_task(records::RequestId id, std::string method, nlohmann::json params) {
    auto job = [this, id, method = std::move(method), params = std::move(params)]() mutable {
      std::optional<std::string> line;
      try {
        line = handle_request_task(table_, state_, sender_, id, method, std::move(params));
      } catch (const std::exception& ex) {
        failed(ex.what());
        line = response_line(id, std::unexpected(internal_error("internal error")));
      } catch (...) {
        failed("unknown failure");
        line = response_line(id, std::unexpected(internal_error("internal error")));
      }
      // The slot is free before the answer can reach the shell, so a shell that waited
      // for every answer never finds a slot still taken.
      permits_->release();
      if (line) sender_.send(std::move(*line));
    };
    if (!pool_.submit(std::move(job))) {
      permits_->release();
      logging::get(logging::kRpcTarget)->warn("RPC request task failed error=no request worker could be started");
      answer(id, std::unexpected(overloaded()));
    }
  }

  void failed(std::string_view error) {
    logging::get(logging::kRpcTarget)
        ->warn("{} error={}", draining_ ? "RPC request task failed during shutdown" : "RPC request task failed", error);
  }

  template <typename Id>
  void answer(const Id& id, const RpcResult& result) {
    if (auto line = response_line(id, result)) sender_.send(std::move(*line));
  }

  void shutdown() {
    events_->close_stdin();  // no further input is read; the reader ends at its next send
    // First, so no background run starts or holds a lock while the rest shuts down.
    if (background_sync_.joinable()) {
      background_sync_.request_stop();
      background_sync_.join();
    }
    if (auto guard = state_->lock()) {
      state::shutdown_tool_calls(**guard);
      // Their output threads still deliver the last output and one exit event each.
      local_terminal::close_all_terminals(*(*guard)->terminals);
    }

    draining_ = true;
    pool_.drain();  // every admitted request still answers; no time limit
    sender_.reset();

    if (writer_finished_) return;
    std::optional<WriterStatus> late;
    {
      const auto deadline = Clock::now() + std::chrono::seconds(5);
      while (!late) {
        auto e = events_->pop_until(deadline);
        if (!e) break;
        if (e->kind == Event::Kind::Writer) late = e->writer;
      }
    }
    if (!late) {
      logging::get(logging::kRpcTarget)->warn("host stdout writer did not stop after stdin closed");
      if (!exit_error_) exit_error_ = "host stdout writer did not stop after stdin closed";
      return;
    }
    if (late->kind == WriterStatus::Kind::Failed) exit_error_ = "host stdout write failed: " + late->error;
    if (late->kind == WriterStatus::Kind::Unavailable) exit_error_ = "host stdout writer status unavailable";
  }

  void wait_writer_without_limit() {
    for (;;) {
      Event e = events_->pop();
      if (e.kind == Event::Kind::Writer) return;
    }
  }

  const MethodTable& table_;
  state::StateHandle state_;
  std::shared_ptr<EventQueue> events_ = std::make_shared<EventQueue>();
  OutboundLineSender sender_;
  std::jthread background_sync_;
  std::shared_ptr<Permits> permits_;
  std::atomic<bool> draining_ = false;
  RequestPool pool_{kRequestPermits};  // last: its workers use the members above until drained
  bool writer_finished_ = false;
  std::optional<std::string> exit_error_;
};

}  // namespace

std::expected<void, std::string> serve(const MethodTable& table, state::StateHandle state,
                                       std::unique_ptr<ByteSource> input, std::unique_ptr<ByteSink> output) {
  Server server(table, std::move(state));
  return server.run(std::move(input), std::move(output));
}

std::expected<void, std::string> serve_stdio(const MethodTable& table, state::StateHandle state) {
  return serve(table, std::move(state), std::make_unique<FdSource>(STDIN_FILENO),
               std::make_unique<FdSink>(STDOUT_FILENO));
}

}  // namespace host::rpc
