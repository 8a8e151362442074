/*
 * Moves outbound lines from many senders to one receiver through a shared channel. One mutex
 * guards its queues and flags, while an atomic count of strong senders decides when it closes.
 * Each queued line has a matching entry in `shares`, so both queues change together under the
 * lock. `writing` gives the output to either the writer or one claiming sender. After a batch from
 * recv_all, finished_writing() has to run before the next receive can take lines.
 */
#include "rpc/transport/channel.hpp"

namespace host::rpc {

// Emptying the deque after the subtraction means a second call on it takes nothing off twice.
void detail::release(BacklogShares& shares) {
  for (auto& share : shares)
    if (share.backlog) share.backlog->bytes_.fetch_sub(share.bytes, std::memory_order_acq_rel);
  shares.clear();
}

OutboundLineSender::OutboundLineSender(std::shared_ptr<detail::OutboundChannel> chan) : chan_(std::move(chan)) {
  chan_->strong.fetch_add(1);
}

// The sender copied from lives on, so the count cannot reach zero meanwhile.
OutboundLineSender::OutboundLineSender(const OutboundLineSender& other) : chan_(other.chan_) {
  if (chan_) chan_->strong.fetch_add(1);
}

OutboundLineSender& OutboundLineSender::operator=(const OutboundLineSender& other) {
  // The temporary takes its count before the old one is given up, so assigning between senders of
  // one channel never lets the count touch zero.
  if (this != &other) *this = OutboundLineSender(other);
  return *this;
}

OutboundLineSender& OutboundLineSender::operator=(OutboundLineSender&& other) noexcept {
  if (this != &other) {
    reset();
    // The count `other` held moves along with its pointer, so nothing is added here.
    chan_ = std::move(other.chan_);
  }
  return *this;
}

OutboundLineSender::~OutboundLineSender() { reset(); }

void OutboundLineSender::reset() {
  if (!chan_) return;
  if (chan_->strong.fetch_sub(1) == 1) {
    // Under the lock, so a writer between its look at the count and its sleep is not missed.
    std::lock_guard lk(chan_->mu);
    chan_->cv.notify_all();
  }
  chan_.reset();
}

bool OutboundLineSender::send(std::string line) const {
  if (!chan_) return false;
  std::lock_guard lk(chan_->mu);
  if (chan_->receiver_gone) return false;
  chan_->lines.push_back(std::move(line));
  chan_->shares.emplace_back();
  chan_->cv.notify_one();
  return true;
}

bool OutboundLineSender::send(std::string line, const std::shared_ptr<OutboundBacklog>& backlog) const {
  if (!chan_) return false;
  std::lock_guard lk(chan_->mu);
  if (chan_->receiver_gone) return false;
  // Added under the lock and before the line can be taken; otherwise the receiver could subtract
  // first and wrap the unsigned count.
  if (backlog) backlog->bytes_.fetch_add(line.size(), std::memory_order_acq_rel);
  chan_->shares.push_back({backlog, line.size()});
  chan_->lines.push_back(std::move(line));
  chan_->cv.notify_one();
  return true;
}

bool OutboundLineSender::send_all(std::vector<std::string>& lines) const {
  if (!chan_) return false;
  {
    std::lock_guard lk(chan_->mu);
    if (chan_->receiver_gone) {
      lines.clear();
      return false;
    }
    for (auto& line : lines) chan_->lines.push_back(std::move(line));
    // Adds an empty share for each new line: with 2 lines queued and 3 added, it grows from 2 to 5
    // and the first 2 keep their backlogs.
    chan_->shares.resize(chan_->lines.size());
    chan_->cv.notify_one();
  }
  lines.clear();
  return true;
}

bool OutboundLineSender::claim_output() const {
  if (!chan_) return false;
  std::lock_guard lk(chan_->mu);
  if (chan_->receiver_gone || chan_->writing || chan_->failure || !chan_->lines.empty()) return false;
  chan_->writing = true;
  return true;
}

void OutboundLineSender::release_output(std::optional<std::string> failure) const {
  std::lock_guard lk(chan_->mu);
  chan_->writing = false;
  if (failure) chan_->failure = std::move(failure);
  // Lines queued meanwhile, or the failure, are the writer's now; else the writer sleeps on.
  if (chan_->failure || !chan_->lines.empty()) chan_->cv.notify_one();
}

WeakOutboundSender OutboundLineSender::downgrade() const { return WeakOutboundSender(chan_); }

std::optional<OutboundLineSender> WeakOutboundSender::upgrade() const {
  auto chan = chan_.lock();
  if (!chan) return std::nullopt;
  // Only while another sender lives: a channel whose count reached zero stays closed.
  std::size_t n = chan->strong.load();
  do {
    if (n == 0) return std::nullopt;
  } while (!chan->strong.compare_exchange_weak(n, n + 1));
  // The loop has already added this sender's count. The public constructor would add a second one
  // that nobody gives back, and the channel would never close.
  return OutboundLineSender(std::move(chan), OutboundLineSender::Adopt{});
}

OutboundLineReceiver::~OutboundLineReceiver() {
  if (!chan_) return;
  std::lock_guard lk(chan_->mu);
  chan_->receiver_gone = true;  // later sends drop their lines
  chan_->lines.clear();
  detail::release(chan_->shares);
  detail::release(chan_->writing_shares);
}

std::optional<std::string> OutboundLineReceiver::recv() {
  std::unique_lock lk(chan_->mu);
  chan_->cv.wait(lk, [&] { return !chan_->writing && (!chan_->lines.empty() || chan_->strong == 0); });
  if (chan_->lines.empty()) return std::nullopt;
  std::string line = std::move(chan_->lines.front());
  chan_->lines.pop_front();
  chan_->writing_shares.push_back(std::move(chan_->shares.front()));
  chan_->shares.pop_front();
  // Here the bytes are given back as the line is handed out, so recv() needs no
  // finished_writing().
  detail::release(chan_->writing_shares);
  return line;
}

bool OutboundLineReceiver::recv_all(std::deque<std::string>& lines, std::optional<std::string>& failure) {
  lines.clear();
  std::unique_lock lk(chan_->mu);
  chan_->cv.wait(lk, [&] {
    return chan_->failure || (!chan_->writing && (!chan_->lines.empty() || chan_->strong == 0));
  });
  // Checked before the queue, so a failure ends the writer even with lines waiting. The text is
  // copied, not moved, so a later call fails the same way.
  if (chan_->failure) {
    failure = chan_->failure;
    return false;
  }
  // `lines` was emptied above, so the swap takes the whole batch and leaves an empty queue behind.
  lines.swap(chan_->lines);
  chan_->writing_shares.swap(chan_->shares);
  chan_->writing = !lines.empty();
  return !lines.empty();
}

void OutboundLineReceiver::finished_writing() {
  std::lock_guard lk(chan_->mu);
  chan_->writing = false;
  detail::release(chan_->writing_shares);
}

std::pair<OutboundLineSender, OutboundLineReceiver> make_outbound_channel() {
  auto chan = std::make_shared<detail::OutboundChannel>();
  OutboundLineSender sender(chan);
  return {std::move(sender), OutboundLineReceiver(chan)};
}

}  // namespace host::rpc
