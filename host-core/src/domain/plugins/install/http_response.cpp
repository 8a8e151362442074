#include "domain/plugins/install/http_response.hpp"

#include <algorithm>
#include <charconv>

#include "core/base/case.hpp"
#include "core/base/trim.hpp"

namespace host::plugins::install {
namespace {

Error invalid_response() { return Error(ErrorCode::plugin_network, "PLUGIN_NETWORK: invalid HTTP response"); }
Error too_big() { return Error(ErrorCode::plugin_invalid, "PLUGIN_INVALID: package exceeds 50MB limit"); }

// The optional white space around a header's value and a chunk's size.
constexpr std::string_view kBlanks = " \t";

// A whole unsigned number in `base`, or nothing: empty, a sign, a stray character and a value
// past 64 bits all fail (from_chars reports the overflow rather than wrapping).
std::optional<std::uint64_t> parse_number(std::string_view text, int base) {
  std::uint64_t value = 0;
  if (text.empty()) return std::nullopt;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Moves bytes into `pending` until it holds `end`, never past `cap` bytes in all. Answers
// where `end` starts in `pending` (and drops what was used from `bytes`), or npos when more
// is needed. `scanned` keeps the searches from going over the same bytes again.
std::size_t take_until(std::string& pending, std::size_t& scanned, std::string_view& bytes, std::string_view end,
                       std::size_t cap) {
  const std::size_t old = pending.size();
  const std::size_t take = std::min(cap - old, bytes.size());
  pending.append(bytes.substr(0, take));
  const std::size_t from = scanned >= end.size() - 1 ? scanned - (end.size() - 1) : 0;
  const std::size_t at = pending.find(end, from);
  if (at == std::string::npos) {
    scanned = pending.size();
    bytes.remove_prefix(take);
    return at;
  }
  // `end` was not in the old bytes, so it reaches into the new ones.
  bytes.remove_prefix(at + end.size() - old);
  return at;
}

}  // namespace

HttpResponseParser::HttpResponseParser(std::uint64_t max_body) : max_body_(max_body) {}

Status HttpResponseParser::failed(Error error) {
  state_ = State::failed;
  error_ = error;
  pending_.clear();
  body_.clear();
  return std::unexpected(std::move(error));
}

Status HttpResponseParser::add_body(std::string_view bytes) {
  // Counted before it is kept: the body never grows past its limit.
  if (bytes.size() > max_body_ - body_.size()) return failed(too_big());
  body_.append(bytes);
  return {};
}

Status HttpResponseParser::take_head(std::string_view head) {
  const std::size_t line_end = std::min(head.find("\r\n"), head.size());
  const std::string_view status_line = head.substr(0, line_end);
  const std::size_t space = status_line.find(' ');
  if (!status_line.starts_with("HTTP/") || space == std::string_view::npos) return failed(invalid_response());
  const std::string_view code_text = status_line.substr(space + 1, 3);
  const auto code = code_text.size() == 3 ? parse_number(code_text, 10) : std::nullopt;
  if (!code || (status_line.size() > space + 4 && status_line[space + 4] != ' ')) return failed(invalid_response());
  if (*code < 200 || *code > 299)
    return failed(Error(ErrorCode::plugin_network, "PLUGIN_NETWORK: HTTP status " + std::to_string(*code)));

  std::optional<std::uint64_t> length;
  bool chunked = false;
  std::size_t pos = line_end;
  while (pos < head.size()) {
    pos += 2;  // past the CR LF that ended the previous line
    const std::size_t end = std::min(head.find("\r\n", pos), head.size());
    const std::string_view line = head.substr(pos, end - pos);
    pos = end;
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon), value = base::trim_ascii(line.substr(colon + 1), kBlanks);
    if (base::ascii_iequal(name, "Content-Length")) {
      const auto v = parse_number(value, 10);
      // Two lengths that disagree leave the body's end unknown.
      if (!v || (length && *length != *v)) return failed(invalid_response());
      length = v;
    } else if (base::ascii_iequal(name, "Transfer-Encoding")) {
      // Chunked counts when it is the last coding applied.
      const std::size_t comma = value.rfind(',');
      const std::string_view last =
          base::trim_ascii(comma == std::string_view::npos ? value : value.substr(comma + 1), kBlanks);
      chunked = base::ascii_iequal(last, "chunked");
    }
  }
  if (chunked) {
    state_ = State::chunk_line;
  } else if (length) {
    if (*length > max_body_) return failed(too_big());
    body_.reserve(static_cast<std::size_t>(*length));
    remaining_ = *length;
    state_ = *length == 0 ? State::done : State::fixed;
  } else {
    state_ = State::until_close;
  }
  return {};
}

Status HttpResponseParser::take_chunk_line(std::string_view line) {
  const std::string_view size_text = base::trim_ascii(line.substr(0, line.find(';')), kBlanks);
  const auto size = parse_number(size_text, 16);
  if (!size) return failed(invalid_response());
  if (*size > max_body_ - body_.size()) return failed(too_big());
  if (*size == 0) {
    // The trailers end at the first empty line; the CR LF that ended this line starts the
    // search, so a bare CR LF right after it ends them too.
    pending_ = "\r\n";
    state_ = State::trailers;
  } else {
    remaining_ = *size;
    state_ = State::chunk_data;
  }
  return {};
}

Status HttpResponseParser::feed(std::string_view bytes) {
  while (!bytes.empty()) {
    switch (state_) {
      case State::failed:
        return std::unexpected(*error_);
      case State::done:
        return {};
      case State::head:
      case State::trailers: {
        const std::size_t at = take_until(pending_, scanned_, bytes, "\r\n\r\n", kMaxResponseHead + 4);
        if (at == std::string::npos) {
          if (pending_.size() >= kMaxResponseHead + 4) return failed(invalid_response());
          break;
        }
        const std::string head = std::move(pending_);
        pending_.clear();
        scanned_ = 0;
        if (state_ == State::trailers) {
          state_ = State::done;
        } else if (auto ok = take_head(std::string_view(head).substr(0, at)); !ok) {
          return ok;
        }
        break;
      }
      case State::until_close:
        if (auto ok = add_body(bytes); !ok) return ok;
        bytes = {};
        break;
      case State::fixed:
      case State::chunk_data: {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
        if (auto ok = add_body(bytes.substr(0, n)); !ok) return ok;
        bytes.remove_prefix(n);
        remaining_ -= n;
        if (remaining_ == 0) state_ = state_ == State::fixed ? State::done : State::chunk_data_end;
        break;
      }
      case State::chunk_data_end: {
        // Exactly CR LF after each chunk's data.
        const std::size_t n = std::min<std::size_t>(2 - pending_.size(), bytes.size());
        pending_.append(bytes.substr(0, n));
        bytes.remove_prefix(n);
        if (!std::string_view("\r\n").starts_with(pending_)) return failed(invalid_response());
        if (pending_.size() == 2) {
          pending_.clear();
          state_ = State::chunk_line;
        }
        break;
      }
      case State::chunk_line: {
        const std::size_t at = take_until(pending_, scanned_, bytes, "\r\n", kMaxChunkLine + 2);
        if (at == std::string::npos) {
          if (pending_.size() >= kMaxChunkLine + 2) return failed(invalid_response());
          break;
        }
        const std::string line = pending_.substr(0, at);
        pending_.clear();
        scanned_ = 0;
        if (auto ok = take_chunk_line(line); !ok) return ok;
        break;
      }
    }
  }
  return {};
}

Result<std::string> HttpResponseParser::finish() {
  switch (state_) {
    case State::failed:
      return std::unexpected(*error_);
    case State::done:
    case State::until_close:
    case State::trailers:  // the last chunk came: a missing end of the trailers costs nothing
      state_ = State::done;
      return std::move(body_);
    default:  // the stream ended inside the head or the body
      (void)failed(invalid_response());
      return std::unexpected(*error_);
  }
}

}  // namespace host::plugins::install
