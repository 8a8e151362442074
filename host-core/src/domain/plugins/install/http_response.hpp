#pragma once
// The response side of the built-in HTTP/1.1 client, apart from the socket so that a fuzzer
// can drive it: bytes go in as they arrive, however the reads cut them, and the body comes out.
// Nothing the server says is trusted: the head is bounded, every number is checked for
// overflow, and the body is counted against its limit as it arrives, chunked or not.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace host::plugins::install {

// Longer heads (status line, headers, or a chunked body's trailers) are refused.
inline constexpr std::size_t kMaxResponseHead = 64 * 1024;
// A chunk-size line with its extensions.
inline constexpr std::size_t kMaxChunkLine = 4 * 1024;

class HttpResponseParser {
 public:
  explicit HttpResponseParser(std::uint64_t max_body);

  // The next bytes of the stream. A failure ends the response; bytes after a complete body
  // are ignored.
  Status feed(std::string_view bytes);
  // The body is whole: nothing more needs to be read.
  bool complete() const { return state_ == State::done; }
  // The stream ended (the server closed): the body, or why the response is not one.
  Result<std::string> finish();

  // Body bytes so far, after any chunk framing.
  std::uint64_t body_size() const { return body_.size(); }
  // The head has been read.
  bool has_head() const { return state_ != State::head; }

 private:
  enum class State { head, until_close, fixed, chunk_line, chunk_data, chunk_data_end, trailers, done, failed };

  Status take_head(std::string_view head);
  Status take_chunk_line(std::string_view line);
  Status add_body(std::string_view bytes);
  Status failed(Error error);

  std::uint64_t max_body_;
  State state_ = State::head;
  std::string pending_;        // the unfinished head, chunk line or trailer block
  std::size_t scanned_ = 0;    // how much of pending_ was searched for its end already
  std::uint64_t remaining_ = 0;  // bytes left of a fixed body or of the current chunk
  std::string body_;
  std::optional<Error> error_;
};

}  // namespace host::plugins::install
