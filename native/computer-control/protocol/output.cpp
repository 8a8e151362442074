#include "protocol/output.h"

#include <cerrno>
#include <unistd.h>

namespace computer_control::protocol {

std::string axErrorCode(long code) { return "AXError " + std::to_string(code); }

void Output::writeLine(const Json &object, int64_t id) {
  std::string line;
  try {
    // Texts from other programs may hold ill-formed UTF-8; they go out with U+FFFD in their place.
    line = object.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception &e) {
    // An answer that cannot be encoded still answers its request.
    Json failure = {{"id", id}, {"error", {{"code", kCommandFailed}, {"message", e.what()}}}};
    line = failure.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  line += '\n';
  sink_(line);
}

void Output::respond(int64_t id, Json result) {
  if (!result.is_object()) result = Json::object();
  writeLine({{"id", id}, {"result", std::move(result)}}, id);
}

void Output::respondError(int64_t id, const std::string &message) {
  writeLine({{"id", id}, {"error", {{"message", message}}}}, id);
}

void Output::respondErrorCode(int64_t id, const std::string &code, const std::string &message) {
  writeLine({{"id", id}, {"error", {{"code", code}, {"message", message}}}}, id);
}

void Output::respondAxError(int64_t id, const AxError &error) {
  switch (error.kind) {
  case AxError::Kind::unsupported: return respondErrorCode(id, kUnsupported, error.message);
  case AxError::Kind::failed: return respondErrorCode(id, kCommandFailed, error.message);
  case AxError::Kind::noSnapshot:
    return respondErrorCode(id, kStaleSnapshot, "observe the accessibility tree first");
  case AxError::Kind::unknownToken: return respondErrorCode(id, kStaleSnapshot, "unknown element token");
  case AxError::Kind::staleSnapshot:
    return respondErrorCode(id, kStaleSnapshot, "the accessibility tree changed; observe again");
  case AxError::Kind::other: return respondErrorCode(id, kCommandFailed, error.message);
  }
}

std::function<void(const std::string &)> stdoutSink() {
  return [](const std::string &line) {
    size_t done = 0;
    while (done < line.size()) {
      ssize_t n = ::write(1, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a closed output is nobody's to report to
      done += static_cast<size_t>(n);
    }
  };
}

}  // namespace computer_control::protocol
