// The listen-only input tap: RECORD on a connection of its own, read on the thread
// "yorl.input-tap".
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "platform/platform.h"

typedef struct _XDisplay Display;

namespace computer_control::x11 {

class Connection;

class InputTap {
 public:
  explicit InputTap(std::string displayName) : displayName_(std::move(displayName)) {}
  ~InputTap();

  bool start(std::function<void(const platform::RawInput &)> onEvent);
  void stop();

  // Turns one recorded wire event into a user input; public for the callback.
  void deliver(const unsigned char *wire);
  // The server has enabled the context: events from now on reach the tap.
  void enabled();

 private:
  std::string displayName_;
  std::mutex lock_;
  std::unique_ptr<Connection> controlConnection_, dataConnection_;
  ::Display *control_ = nullptr;
  ::Display *data_ = nullptr;
  unsigned long context_ = 0;
  std::thread thread_;
  std::function<void(const platform::RawInput &)> onEvent_;
  std::mutex enabledLock_;
  std::condition_variable enabledChanged_;
  bool enabled_ = false;
};

}  // namespace computer_control::x11
