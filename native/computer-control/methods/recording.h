// Recording of the user's own clicks, wheel turns and key presses, fetched one at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/platform.h"

namespace computer_control::methods {

struct RecordedInput {
  std::string action;  // "click", "scroll", "keypress" or "type"
  nlohmann::json params = nlohmann::json::object();
  std::optional<platform::Point> point;
  int64_t at = 0;
};

enum class InputRecorderStart { started, permissionDenied, tapUnavailable };

class InputRecorder {
 public:
  static constexpr size_t kQueueLimit = 10000;

  explicit InputRecorder(platform::Platform &p) : platform_(p) {}
  ~InputRecorder() { stop(); }

  InputRecorderStart start();
  std::optional<RecordedInput> next(int64_t timeoutMs);
  std::vector<RecordedInput> stopAndDrain();
  void stop() { stopAndDrain(); }

  // Called on the tap thread for every user event.
  void handle(const platform::RawInput &event);

 private:
  std::optional<RecordedInput> takeFirst();

  platform::Platform &platform_;
  std::mutex lock_;
  std::deque<RecordedInput> events_;
  std::atomic<bool> active_{false};
};

}  // namespace computer_control::methods
