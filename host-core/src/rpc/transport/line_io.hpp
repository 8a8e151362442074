#pragma once
// The byte side of the transport: cutting standard input into request lines and writing
// whole lines to standard output, with the retry rules for pipes that are not ready.
#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

namespace host::rpc {

// A request line may hold 64 MiB counting its newline.
inline constexpr std::size_t kMaxLineBytes = 67108864;
inline constexpr std::size_t kInputBufferBytes = 8192;

struct StdinLine {
  enum class Kind { Line, TooLong, ReadError };
  Kind kind = Kind::Line;
  std::string bytes;        // Line: the raw line, newline included when it had one
  nlohmann::json id;        // TooLong: the id read from the line's head, or null
  std::string error;        // ReadError: the read error's text
};

// One end of a pipe, so tests can feed bytes and failures.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::expected<std::size_t, std::error_code> read(char* buf, std::size_t len) = 0;
};

class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual std::expected<std::size_t, std::error_code> write(const char* buf, std::size_t len) = 0;
};

class FdSource final : public ByteSource {
 public:
  explicit FdSource(int fd) : fd_(fd) {}
  std::expected<std::size_t, std::error_code> read(char* buf, std::size_t len) override;

 private:
  int fd_;
};

class FdSink final : public ByteSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  std::expected<std::size_t, std::error_code> write(const char* buf, std::size_t len) override;

 private:
  int fd_;
};

// "Broken pipe (os error 32)".
std::string os_error_text(const std::error_code& ec);

// Reads lines until end of input, a read error that is not retried, or a refused send.
void read_lines(ByteSource& source, const std::function<bool(StdinLine)>& send);

// The request id of an over-long line, from the bytes kept of it; null when none is found.
nlohmann::json recover_request_id(std::string_view bytes);

// Writes every byte; retries not-ready and interrupted writes every 10 ms. The error text
// on failure; a write that takes no bytes is "stdout writer made no progress".
std::expected<void, std::string> write_all(ByteSink& sink, std::string_view bytes);

}  // namespace host::rpc
