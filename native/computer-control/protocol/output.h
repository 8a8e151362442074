// The answer writers: one JSON object a line on standard output, one write call a line.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/ax_error.h"

namespace computer_control::protocol {

using Json = nlohmann::json;

class Output {
 public:
  // The sink receives each complete line, line feed included.
  explicit Output(std::function<void(const std::string &)> sink) : sink_(std::move(sink)) {}

  void writeLine(const Json &object, int64_t id);
  void respond(int64_t id, Json result);
  void respondError(int64_t id, const std::string &message);
  void respondErrorCode(int64_t id, const std::string &code, const std::string &message);
  void respondAxError(int64_t id, const AxError &error);

 private:
  std::function<void(const std::string &)> sink_;
};

// Writes to file descriptor 1, retrying short writes so that a line is never split.
std::function<void(const std::string &)> stdoutSink();

}  // namespace computer_control::protocol
