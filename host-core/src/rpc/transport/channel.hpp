#pragma once
// The outbound line channel: unbounded, many senders, one receiver (the stdout writer).
// It closes when the last strong sender is gone; a weak sender never keeps it open.
// A sender may also claim the output and write a line itself, but only while nothing is
// queued and nobody writes, so lines still leave in the order they were sent; the writer
// waits until such a write is over and reports its failure as its own.
// A sender that must not outrun the reader (a terminal's output) sends through a backlog,
// which counts the bytes of its lines not yet written out.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace host::rpc {

class OutboundBacklog;

namespace detail {
// The backlog a queued line counts in (none for most lines) and the line's size.
struct BacklogShare {
  std::shared_ptr<OutboundBacklog> backlog;
  std::size_t bytes = 0;
};
using BacklogShares = std::deque<BacklogShare>;
void release(BacklogShares& shares);
}  // namespace detail

// The bytes of one sender's lines that are queued or being written; read from any thread.
class OutboundBacklog {
 public:
  std::size_t bytes() const { return bytes_.load(std::memory_order_acquire); }

 private:
  friend class OutboundLineSender;
  friend void detail::release(detail::BacklogShares& shares);
  std::atomic<std::size_t> bytes_ = 0;
};

namespace detail {
struct OutboundChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  // Counted without the lock, as every request copies a sender; only the last one gone
  // takes the lock, to wake the writer.
  std::atomic<std::size_t> strong = 0;
  bool receiver_gone = false;
  bool writing = false;  // the writer or a sender that claimed the output is writing
  std::optional<std::string> failure;  // of a write a sender made itself
  BacklogShares shares;          // one per line of `lines`
  BacklogShares writing_shares;  // of the lines the writer took and is writing
};
}  // namespace detail

class WeakOutboundSender;

class OutboundLineSender {
 public:
  OutboundLineSender() = default;
  explicit OutboundLineSender(std::shared_ptr<detail::OutboundChannel> chan);  // takes one strong count
  OutboundLineSender(const OutboundLineSender& other);
  OutboundLineSender& operator=(const OutboundLineSender& other);
  OutboundLineSender(OutboundLineSender&& other) noexcept = default;
  OutboundLineSender& operator=(OutboundLineSender&& other) noexcept;
  ~OutboundLineSender();

  // Queues one complete line (JSON text plus "\n"); false when the writer is gone.
  bool send(std::string line) const;
  // The same, counted in `backlog` until the writer has written the line.
  bool send(std::string line, const std::shared_ptr<OutboundBacklog>& backlog) const;
  // Queues the lines in order with one wake of the writer, and empties `lines`.
  bool send_all(std::vector<std::string>& lines) const;
  // The output for a write on this thread: true only while nothing is queued, nobody
  // writes and no write failed. Every claim is followed by one release.
  bool claim_output() const;
  // Ends a claimed write; a failure's text ends the writer, which reports it.
  void release_output(std::optional<std::string> failure) const;
  WeakOutboundSender downgrade() const;
  void reset();
  explicit operator bool() const { return chan_ != nullptr; }

 private:
  friend class WeakOutboundSender;
  struct Adopt {};
  OutboundLineSender(std::shared_ptr<detail::OutboundChannel> chan, Adopt) : chan_(std::move(chan)) {}
  std::shared_ptr<detail::OutboundChannel> chan_;
};

class WeakOutboundSender {
 public:
  WeakOutboundSender() = default;
  explicit WeakOutboundSender(std::weak_ptr<detail::OutboundChannel> chan) : chan_(std::move(chan)) {}
  // A strong sender, only while another one still lives.
  std::optional<OutboundLineSender> upgrade() const;

 private:
  std::weak_ptr<detail::OutboundChannel> chan_;
};

class OutboundLineReceiver {
 public:
  explicit OutboundLineReceiver(std::shared_ptr<detail::OutboundChannel> chan) : chan_(std::move(chan)) {}
  OutboundLineReceiver(OutboundLineReceiver&&) noexcept = default;
  OutboundLineReceiver& operator=(OutboundLineReceiver&&) = delete;
  ~OutboundLineReceiver();

  // The next line; nothing once every strong sender is gone and the queue is empty.
  std::optional<std::string> recv();
  // Every line queued now, oldest first, waiting for one when none is, and the output is
  // the writer's until finished_writing(). False (and `lines` left empty) once every strong
  // sender is gone and the queue is empty, or once a sender's own write failed: `failure`
  // then holds its text.
  bool recv_all(std::deque<std::string>& lines, std::optional<std::string>& failure);
  // The lines recv_all gave are written (or failed): their backlogs let go of them.
  void finished_writing();

 private:
  std::shared_ptr<detail::OutboundChannel> chan_;
};

std::pair<OutboundLineSender, OutboundLineReceiver> make_outbound_channel();

}  // namespace host::rpc
