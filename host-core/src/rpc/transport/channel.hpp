#pragma once
// The outbound line channel: unbounded, many senders, one receiver (the stdout writer).
// It closes when the last strong sender is gone; a weak sender never keeps it open.
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace host::rpc {

namespace detail {
struct OutboundChannel {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> lines;
  std::size_t strong = 0;
  bool receiver_gone = false;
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

 private:
  std::shared_ptr<detail::OutboundChannel> chan_;
};

std::pair<OutboundLineSender, OutboundLineReceiver> make_outbound_channel();

}  // namespace host::rpc
