#include "rpc/serve.hpp"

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

#include "core/base/thread_name.hpp"
#include "core/base/utf8.hpp"
#include "core/keyboard/global_shortcut.hpp"
#include "domain/local_terminal/local_terminal.hpp"
#include "domain/sessions/recovery.hpp"
#include "core/logging/logging.hpp"
#include "core/logging/stage_times.hpp"
#include "core/records/json_rpc_request.hpp"
#include "rpc/requests/config_sync_requests.hpp"
#include "rpc/transport/channel.hpp"
#include "rpc/transport/lines.hpp"
#include "rpc/transport/request_pool.hpp"
#include "rpc/transport/request_task.hpp"
#include "services/state/tool_calls.hpp"

namespace host::rpc {
namespace {

constexpr std::size_t kAnswerPipeBytes = 1024 * 1024;  // the most an unprivileged process may ask by default

using Clock = std::chrono::steady_clock;
using Permits = std::counting_semaphore<kRequestPermits>;

struct WriterStatus {
  enum class Kind { Clean, Failed, Unavailable };
  Kind kind = Kind::Unavailable;
  std::string error;
};

// How serving ends arrives through this one queue: the end of input, a read failure, or
// the writer's status. Lines themselves never pass through it.
struct Event {
  enum class Kind { StdinEnded, StdinFailed, Writer };
  Kind kind;
  std::string error;  // StdinFailed: the read error's text
  WriterStatus writer;
};

class EventQueue {
 public:
  void push(Event e) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(e));
    cv_.notify_one();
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
};

// The door between the stdin reader and the server. The reader admits each line through it
// on its own thread, so a line costs no hand-off to the main thread. Once closed, the reader
// is refused at its next line and never touches the server again: the server may be gone by
// then while the reader still waits in a read.
class Intake {
 public:
  template <typename OnLine>
  bool admit(StdinLine line, OnLine&& on_line) {
    std::lock_guard lk(mu_);
    if (!open_) return false;
    return on_line(std::move(line));
  }
  template <typename Fn>
  void run(Fn&& fn) {
    std::lock_guard lk(mu_);
    if (open_) fn();
  }
  // Waits for the line being admitted, if any.
  void close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }

 private:
  std::mutex mu_;
  bool open_ = true;
};

std::string thread_error_text(const std::system_error& e) { return os_error_text(e.code()); }

class Server {
 public:
  Server(const MethodTable& table, state::StateHandle state) : table_(table), state_(std::move(state)) {}

  std::expected<void, std::string> run(std::unique_ptr<ByteSource> input, std::unique_ptr<ByteSink> output) {
    auto [sender, receiver] = make_outbound_channel();
    sender_ = std::move(sender);
    permits_ = std::make_shared<Permits>(kRequestPermits);

    sink_ = std::shared_ptr<ByteSink>(std::move(output));
    std::thread writer;
    try {
      writer = std::thread([rx = std::move(receiver), sink = sink_, events = events_]() mutable {
        base::name_this_thread("yorl-host-stdout");
        WriterStatus status{WriterStatus::Kind::Clean, {}};
        try {
          // Whatever queued up while the last write ran goes out in one write.
          std::deque<std::string> lines;
          std::string joined;
          std::optional<std::string> failure;  // of a write a sender made itself
          while (rx.recv_all(lines, failure)) {
            auto written = write_lines(*sink, lines, joined);
            rx.finished_writing();
            if (!written) {
              failure = written.error();
              break;
            }
          }
          if (failure) status = {WriterStatus::Kind::Failed, *failure};
        } catch (const std::exception&) {
          status = {WriterStatus::Kind::Unavailable, {}};
        }
        Event e{Event::Kind::Writer, {}, status};
        events->push(std::move(e));
      });
    } catch (const std::system_error& e) {
      return std::unexpected("host stdout writer unavailable: " + thread_error_text(e));
    }
    // The hook holds only a weak handle, so it never keeps the channel open at shutdown.
    keyboard::global_shortcut().spawn_thread([weak = sender_.downgrade()](std::string line) {
      if (auto live = weak.upgrade()) live->send(std::move(line));
    });

    std::thread reader;
    try {
      std::shared_ptr<ByteSource> source(std::move(input));
      reader = std::thread([this, source, events = events_, intake = intake_] {
        base::name_this_thread("yorl-host-stdin");
        const auto flush = [&] {
          intake->run([&] {
            run_held();
            flush_answers();
          });
        };
        read_lines(
            *source,
            [&](StdinLine line) {
              return intake->admit(std::move(line), [&](StdinLine l) { return on_stdin(std::move(l)); });
            },
            flush);
        flush();
        events->push(Event{Event::Kind::StdinEnded, {}, {}});
      });
    } catch (const std::system_error& e) {
      sender_.reset();
      wait_writer_without_limit();
      writer.detach();
      return std::unexpected("host stdin reader unavailable: " + thread_error_text(e));
    }
    try {
      background_sync_ = std::jthread([state = state_, outbound = sender_](std::stop_token stop) {
        base::name_this_thread("yorl-host-sync");
        config_sync_rpc::run_background_sync(state, outbound, stop);
      });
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
  // Lines are admitted on the reader thread (on_stdin); this loop only waits for the end.
  void serve_loop() {
    for (;;) {
      Event e = events_->pop();
      switch (e.kind) {
        case Event::Kind::StdinEnded:
          return;
        case Event::Kind::StdinFailed:
          exit_error_ = "host stdin read failed: " + e.error;
          return;
        case Event::Kind::Writer:
          writer_finished_ = true;
          exit_error_ = e.writer.kind == WriterStatus::Kind::Clean    ? std::string("host stdout writer stopped")
                        : e.writer.kind == WriterStatus::Kind::Failed ? "host stdout write failed: " + e.writer.error
                                                                      : std::string("host stdout writer status unavailable");
          return;
      }
    }
  }

  // On the reader thread, behind the intake: false ends reading.
  bool on_stdin(StdinLine line) {
    switch (line.kind) {
      case StdinLine::Kind::ReadError:
        events_->push(Event{Event::Kind::StdinFailed, std::move(line.error), {}});
        return false;
      case StdinLine::Kind::TooLong:
        start_held();
        answer(line.id, std::unexpected(line_too_long()));
        return true;
      case StdinLine::Kind::Line:
        on_line(std::move(line.bytes));
        return true;
    }
    return true;
  }

  void on_line(std::string bytes) {
    if (logging::stage_times::enabled()) line_read_ = logging::stage_times::Clock::now();
    std::string_view text = base::trim(bytes);
    if (text.empty()) return;
    // Another line came with the held request: it goes to a worker, so the two run at once.
    start_held();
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
    if (request->method == "app.handshake" && !state_->handshake_done()) {
      // Every request before a good handshake is refused, so the first one runs here and the
      // lines read after it find it done.
      run_here(*request->id, request->method, std::move(params));
      return;
    }
    const MethodEntry* entry = table_.find(request->method);
    if (entry && entry->rules.quick_when_idle) {
      // Held until every line read so far is handled: then it runs here if it is quick.
      held_ = Held{std::move(*request->id), std::move(request->method), std::move(params)};
      return;
    }
    if (entry && entry->rules.cheap) {
      // Answered here when it needs no wait; else it runs on a worker like any other.
      InlineRun run = try_request_inline(table_, state_, sender_, *request->id, request->method, params);
      if (run.ran) {
        permits_->release();
        if (run.line) answers_.push_back(std::move(*run.line));
        return;
      }
    }
    start_task(std::move(*request->id), std::move(request->method), std::move(params));
  }

  void start_held() {
    if (!held_) return;
    Held h = std::move(*held_);
    held_.reset();
    start_task(std::move(h.id), std::move(h.method), std::move(h.params));
  }

  // On the reader, before it reads again: the held request runs here when it proves quick.
  void run_held() {
    if (!held_) return;
    InlineRun run = try_request_inline(table_, state_, sender_, held_->id, held_->method, held_->params);
    if (!run.ran) {
      start_held();
      return;
    }
    held_.reset();
    permits_->release();
    if (run.line) answers_.push_back(std::move(*run.line));
  }

  // The request's answer line; a handler that throws still gets one.
  std::optional<LinePieces> run_caught(const records::RequestId& id, const std::string& method,
                                        nlohmann::json params) {
    try {
      return handle_request_task(table_, state_, sender_, id, method, std::move(params));
    } catch (const std::exception& ex) {
      failed(ex.what());
    } catch (...) {
      failed("unknown failure");
    }
    return response_line_pieces(id, std::unexpected(internal_error("internal error")));
  }

  void run_here(const records::RequestId& id, const std::string& method, nlohmann::json params) {
    std::optional<LinePieces> line = run_caught(id, method, std::move(params));
    permits_->release();
    // Whole: the gathered answers may be written partly here and partly by the writer, and
    // another line may pass between those.
    if (!line) return;
    std::string whole = std::move(line->front());
    for (std::size_t i = 1; i < line->size(); ++i) whole += (*line)[i];
    answers_.push_back(std::move(whole));
  }

  void start_task(records::RequestId id, std::string method, nlohmann::json params) {
    auto job = [this, id, method = std::move(method), params = std::move(params), read = line_read_]() mutable {
      logging::stage_times::begin(read);
      logging::stage_times::mark("admission");
      std::optional<LinePieces> line = run_caught(id, method, std::move(params));
      logging::stage_times::finish(method);
      // The slot is free before the answer can reach the shell, so a shell that waited
      // for every answer never finds a slot still taken.
      permits_->release();
      if (!line) return;
      // A line in pieces goes out together: nothing queued can come between them.
      if (line->size() > 1) sender_.send_all(*line);
      else if (!deliver_directly(line->front())) sender_.send(std::move(line->front()));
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

  // On the reader: held until every line read so far is handled, then sent together.
  template <typename Id>
  void answer(const Id& id, const RpcResult& result) {
    if (auto line = response_line(id, result)) answers_.push_back(std::move(*line));
  }

  // The reader's gathered answers go out together, written right here while the output is
  // free and has room, so they cost no wake of the writer thread; the writer takes the rest.
  void flush_answers() {
    if (answers_.empty()) return;
    const std::size_t written = write_answers_here();
    if (written == answers_.size()) {
      answers_.clear();
      return;
    }
    answers_.erase(answers_.begin(), answers_.begin() + static_cast<std::ptrdiff_t>(written));
    sender_.send_all(answers_);
  }

  // Writes the gathered answers a page at a time, each page only when it cannot block;
  // answers how many went out (all of them once a write failed: the writer reports it).
  std::size_t write_answers_here() {
    if (!sender_.claim_output()) return 0;
    std::optional<std::string> failure;
    std::size_t done = 0;
    std::string joined;
    while (done < answers_.size() && !failure) {
      std::size_t end = done, total = 0;
      while (end < answers_.size() && total + answers_[end].size() <= kNeverBlockBytes) total += answers_[end++].size();
      if (end == done) total = answers_[end++].size();  // one line longer than a page goes alone
      if (!sink_->ready_for_write(total)) break;
      std::string_view bytes = answers_[done];
      if (end - done > 1) {
        joined.clear();
        for (std::size_t i = done; i < end; ++i) joined += answers_[i];
        bytes = joined;
      }
      if (auto w = write_all(*sink_, bytes); !w) failure = w.error();
      done = failure ? answers_.size() : end;
    }
    sender_.release_output(failure);
    return done;
  }

  // Writes `line` on this thread when that cannot block; false leaves it to the writer.
  bool deliver_directly(const std::string& line) {
    if (!sender_.claim_output()) return false;
    if (!sink_->ready_for_write(line.size())) {
      sender_.release_output(std::nullopt);
      return false;
    }
    auto written = write_all(*sink_, line);
    sender_.release_output(written ? std::nullopt : std::optional<std::string>(written.error()));
    return true;
  }

  void shutdown() {
    intake_->close();  // no further input is read; the reader ends at its next line
    start_held();      // the reader no longer touches it or the answers
    flush_answers();
    // First, so no background run starts or holds a lock while the rest shuts down.
    if (background_sync_.joinable()) {
      background_sync_.request_stop();
      background_sync_.join();
    }
    {
      auto guard = state_->lock();
      state::shutdown_tool_calls(**guard);
      // Their output threads still deliver the last output and one exit event each.
      local_terminal::close_all_terminals(*(*guard)->terminals);
    }

    draining_ = true;
    pool_.drain();  // every admitted request still answers; no time limit
    mark_clean_stop();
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

  // Every request has finished, so every transcript line has its row: the next start may
  // skip the transcript sweeps.
  void mark_clean_stop() {
    auto guard = state_->lock();
    sessions::StoreContext ctx{(*guard)->db, (*guard)->data_dir};
    if (auto st = sessions::mark_clean_stop(ctx); !st)
      logging::get(logging::kRpcTarget)->warn("clean stop mark not written error={}", st.error().chain());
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
  std::shared_ptr<Intake> intake_ = std::make_shared<Intake>();
  OutboundLineSender sender_;
  std::shared_ptr<ByteSink> sink_;
  std::vector<std::string> answers_;  // the reader's, behind the intake
  // A quick_when_idle request admitted (its permit taken) and not yet run; the reader's.
  logging::stage_times::Clock::time_point line_read_;  // for the stage times only
  struct Held {
    records::RequestId id;
    std::string method;
    nlohmann::json params;
  };
  std::optional<Held> held_;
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
  auto output = std::make_unique<FdSink>(STDOUT_FILENO);
  // Many pages in flight answer hundreds of KiB at once. In the default 64 KiB the writer
  // stalls on every few answers until the shell has read them, and each stall costs a wake
  // on either side.
  output->grow_pipe(kAnswerPipeBytes);
  return serve(table, std::move(state), std::make_unique<FdSource>(STDIN_FILENO), std::move(output));
}

}  // namespace host::rpc
