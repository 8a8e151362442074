#pragma once
// A failure as a value: the outermost message plus the chain of causes below it.
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace host {

struct Error {
  std::string message;
  std::vector<std::string> causes;  // innermost last

  Error() = default;
  explicit Error(std::string msg) : message(std::move(msg)) {}

  // Wraps this error under a new outer message, keeping the old one as a cause.
  Error context(std::string outer) && {
    causes.insert(causes.begin(), std::move(message));
    message = std::move(outer);
    return std::move(*this);
  }

  // "outer: cause: inner", the form printed after "Error: " on a fatal exit.
  std::string chain() const {
    std::string out = message;
    for (const auto& c : causes) {
      out += ": ";
      out += c;
    }
    return out;
  }
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }

}  // namespace host
