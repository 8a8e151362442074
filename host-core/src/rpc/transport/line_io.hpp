#pragma once
// The byte side of the transport: cutting standard input into request lines and writing
// whole lines to standard output, with the retry rules for pipes that are not ready.
#include <cstddef>
#include <deque>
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
  // True when a write of at most kNeverBlockBytes would not block now; a sink that cannot
  // tell says false, and its lines all go through the writer thread.
  virtual bool ready_for_small_write() { return false; }
  // True when a write of `bytes` would not block now.
  virtual bool ready_for_write(std::size_t bytes);
};

// A pipe with room for a write takes this much without blocking.
inline constexpr std::size_t kNeverBlockBytes = 4096;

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
  bool ready_for_small_write() override;
  bool ready_for_write(std::size_t bytes) override;
  // Lets a pipe hold at least `bytes` unread, as far as the system allows; anything else
  // is left as it is.
  void grow_pipe(std::size_t bytes);

 private:
  int fd_;
};

// "Broken pipe (os error 32)".
std::string os_error_text(const std::error_code& ec);

// Reads lines until end of input, a read error that is not retried, or a refused send.
// `before_read` runs each time every line read so far has been sent and the next read may
// wait: the point where answers gathered from those lines can go out together.
void read_lines(ByteSource& source, const std::function<bool(StdinLine)>& send,
                const std::function<void()>& before_read = {});

// The request id of an over-long line, from the bytes kept of it; null when none is found.
nlohmann::json recover_request_id(std::string_view bytes);

// Writes every byte; retries not-ready and interrupted writes every 10 ms. The error text
// on failure; a write that takes no bytes is "stdout writer made no progress".
std::expected<void, std::string> write_all(ByteSink& sink, std::string_view bytes);

// Writes the lines in order, small neighbours joined in `scratch` into one write; a big
// line is written from where it is, never copied.
std::expected<void, std::string> write_lines(ByteSink& sink, const std::deque<std::string>& lines,
                                             std::string& scratch);

}  // namespace host::rpc
