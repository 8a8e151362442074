#include "rpc/transport/line_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <thread>

#include "core/base/utf8.hpp"

namespace host::rpc {
namespace {

constexpr std::size_t kReadCap = kMaxLineBytes + 1;  // one byte more tells "too long" apart
constexpr std::size_t kIdHeadBytes = 2048;

// Not ready yet: would-block, or the raw codes 11 and 35 some systems use for it.
bool not_ready(const std::error_code& ec) {
  return ec == std::errc::resource_unavailable_try_again || ec == std::errc::operation_would_block ||
         (ec.category() == std::system_category() && (ec.value() == 11 || ec.value() == 35));
}

bool interrupted(const std::error_code& ec) { return ec == std::errc::interrupted; }

void pause_10ms() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

// Buffered reader over a source; fill() answers bytes read, 0 at end of input, or the error.
class Buffered {
 public:
  explicit Buffered(ByteSource& src) : src_(src), buf_(kInputBufferBytes, '\0') {}

  std::string_view available() const { return std::string_view(buf_).substr(pos_, end_ - pos_); }
  void consume(std::size_t n) { pos_ += n; }

  // Retries transient errors; returns false with `error` set for any other.
  bool fill(std::size_t& got, std::string& error, const std::function<void()>& before_read = {}) {
    if (before_read) before_read();
    pos_ = end_ = 0;
    for (;;) {
      auto r = src_.read(buf_.data(), buf_.size());
      if (r) {
        end_ = *r;
        got = *r;
        return true;
      }
      if (interrupted(r.error())) continue;  // a signal landed; read again at once
      if (not_ready(r.error())) {
        pause_10ms();
        continue;
      }
      error = os_error_text(r.error());
      return false;
    }
  }

 private:
  ByteSource& src_;
  std::string buf_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
};

}  // namespace

namespace {

bool is_scan_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The value behind the first `"id"` that a colon follows.
nlohmann::json scan_for_id(std::string_view head) {
  std::size_t from = 0;
  for (;;) {
    std::size_t at = head.find("\"id\"", from);
    if (at == std::string_view::npos) return nullptr;
    std::size_t i = at + 4;
    while (i < head.size() && is_scan_blank(head[i])) ++i;
    if (i >= head.size() || head[i] != ':') {
      from = at + 1;
      continue;
    }
    ++i;
    while (i < head.size() && is_scan_blank(head[i])) ++i;
    if (i >= head.size()) return nullptr;
    std::string_view rest = head.substr(i);
    if (rest.front() == '"') {
      std::size_t k = 1;
      while (k < rest.size() && rest[k] != '"') k += rest[k] == '\\' ? 2 : 1;
      if (k >= rest.size()) return nullptr;  // the head ends inside the string
      std::string_view raw = rest.substr(1, k - 1);
      if (!base::is_valid_utf8(raw)) return nullptr;
      return std::string(raw);  // as written: escapes stay undecoded
    }
    if (rest.starts_with("null")) return nullptr;
    std::size_t digits_at = rest.front() == '-' ? 1 : 0;
    std::size_t end = digits_at;
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
    if (end == digits_at) return nullptr;
    std::int64_t value = 0;
    auto [ptr, ec] = std::from_chars(rest.data(), rest.data() + end, value);
    if (ec != std::errc() || ptr != rest.data() + end) return nullptr;  // out of range
    return value;
  }
}

}  // namespace

std::expected<std::size_t, std::error_code> FdSource::read(char* buf, std::size_t len) {
  ssize_t n = ::read(fd_, buf, len);
  if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return static_cast<std::size_t>(n);
}

bool FdSink::ready_for_small_write() {
  // A pipe that polls writable has a free page, which a write of one page fills without
  // waiting. A closed reader polls as an error: the write then fails at once, as it should.
  pollfd p{fd_, POLLOUT, 0};
  if (::poll(&p, 1, 0) != 1) return false;
  return (p.revents & (POLLOUT | POLLERR | POLLHUP)) != 0;
}

bool ByteSink::ready_for_write(std::size_t bytes) { return bytes <= kNeverBlockBytes && ready_for_small_write(); }

bool FdSink::ready_for_write(std::size_t bytes) {
  if (bytes <= kNeverBlockBytes) return ready_for_small_write();
  // A pipe the shell has read empty takes a line of up to half its size at once; nobody
  // else writes while the output is claimed. Anything but a pipe fails F_GETPIPE_SZ.
  int unread = 0;
  if (::ioctl(fd_, FIONREAD, &unread) != 0 || unread != 0) return false;
  const int size = ::fcntl(fd_, F_GETPIPE_SZ);
  return size > 0 && bytes <= static_cast<std::size_t>(size) / 2;
}

void FdSink::grow_pipe(std::size_t bytes) {
  const int size = ::fcntl(fd_, F_GETPIPE_SZ);
  if (size > 0 && static_cast<std::size_t>(size) < bytes) (void)::fcntl(fd_, F_SETPIPE_SZ, static_cast<int>(bytes));
}

std::expected<std::size_t, std::error_code> FdSink::write(const char* buf, std::size_t len) {
  ssize_t n = ::write(fd_, buf, len);
  if (n < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  return static_cast<std::size_t>(n);
}

std::string os_error_text(const std::error_code& ec) {
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return std::string(std::strerror(ec.value())) + " (os error " + std::to_string(ec.value()) + ")";
  }
  return ec.message();
}

void read_lines(ByteSource& source, const std::function<bool(StdinLine)>& send,
                const std::function<void()>& before_read) {
  Buffered in(source);
  std::string line;
  std::string error;
  for (;;) {
    bool newline = false;
    bool eof = false;
    while (line.size() < kReadCap) {
      if (in.available().empty()) {
        std::size_t got = 0;
        if (!in.fill(got, error, before_read)) {
          send(StdinLine{StdinLine::Kind::ReadError, {}, nullptr, error});
          return;
        }
        if (got == 0) {
          eof = true;
          break;
        }
      }
      std::string_view chunk = in.available().substr(0, kReadCap - line.size());
      std::size_t nl = chunk.find('\n');
      std::size_t take = nl == std::string_view::npos ? chunk.size() : nl + 1;
      line.append(chunk.substr(0, take));
      in.consume(take);
      if (nl != std::string_view::npos) {
        newline = true;
        break;
      }
    }
    if (line.empty() && eof) return;
    if (line.size() <= kMaxLineBytes) {
      if (!send(StdinLine{StdinLine::Kind::Line, std::move(line), nullptr, {}})) return;
      line = std::string();
      if (eof) return;
      continue;
    }
    // Over-long: drop the rest of the line, keeping what follows its newline.
    if (!newline) {
      for (;;) {
        if (in.available().empty()) {
          std::size_t got = 0;
          if (!in.fill(got, error, before_read)) {
            send(StdinLine{StdinLine::Kind::ReadError, {}, nullptr, error});
            return;
          }
          if (got == 0) break;
        }
        std::string_view chunk = in.available();
        std::size_t nl = chunk.find('\n');
        if (nl != std::string_view::npos) {
          in.consume(nl + 1);
          break;
        }
        in.consume(chunk.size());
      }
    }
    nlohmann::json id = recover_request_id(line);
    line.clear();  // keeps its capacity for the next lines
    if (!send(StdinLine{StdinLine::Kind::TooLong, {}, std::move(id), {}})) return;
  }
}

nlohmann::json recover_request_id(std::string_view bytes) {
  std::string_view head = bytes.substr(0, std::min(bytes.size(), kIdHeadBytes));
  // Cutting inside a multi-byte character would spoil the parse: take everything then.
  if (bytes.size() > kIdHeadBytes && (static_cast<unsigned char>(bytes[kIdHeadBytes]) & 0xC0) == 0x80) head = bytes;
  nlohmann::json whole = nlohmann::json::parse(head.begin(), head.end(), nullptr, false);
  if (!whole.is_discarded()) {
    if (whole.is_object()) {
      auto it = whole.find("id");
      if (it != whole.end()) return *it;
    }
    return nullptr;
  }
  return scan_for_id(head);
}

std::expected<void, std::string> write_all(ByteSink& sink, std::string_view bytes) {
  while (!bytes.empty()) {
    auto r = sink.write(bytes.data(), bytes.size());
    if (!r) {
      if (interrupted(r.error()) || not_ready(r.error())) {
        pause_10ms();
        continue;
      }
      return std::unexpected(os_error_text(r.error()));
    }
    if (*r == 0) return std::unexpected(std::string("stdout writer made no progress"));
    bytes.remove_prefix(*r);
  }
  // Writes go straight to the descriptor: there is no user-space buffer to flush.
  return {};
}

std::expected<void, std::string> write_lines(ByteSink& sink, const std::deque<std::string>& lines,
                                             std::string& scratch) {
  constexpr std::size_t kJoinBytes = 64 * 1024;
  scratch.clear();
  for (const std::string& line : lines) {
    if (scratch.size() + line.size() > kJoinBytes && !scratch.empty()) {
      if (auto w = write_all(sink, scratch); !w) return w;
      scratch.clear();
    }
    if (line.size() >= kJoinBytes) {
      if (auto w = write_all(sink, line); !w) return w;
      continue;
    }
    scratch += line;
  }
  if (!scratch.empty()) return write_all(sink, scratch);
  return {};
}

}  // namespace host::rpc
