/*
 * Attaches an in-memory sink to an existing logger for the lifetime of one object, so a test
 * creates it before the call under test and reads the lines afterwards.
 */
#pragma once
// Captures what one log target writes while a test runs.
#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/logging/logging.hpp"

namespace host::test {

class LogCapture {
 public:
  explicit LogCapture(std::string_view target)
      : logger_(logging::get(target)), sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
    // Keeps the bare message without time or level, so tests can match how a line starts.
    sink_->set_pattern("%v");
    logger_->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = logger_->sinks();
    // Removes only this object's sink; the logger's other sinks stay.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
  }
  // A copy would share the sink, and the first one destroyed would detach it for both.
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const { return sink_->last_formatted(); }

 private:
  std::shared_ptr<spdlog::logger> logger_;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace host::test
