#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>

#include "core/base/case.hpp"
#include "domain/plugins/install/download.hpp"

namespace host::plugins::install {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWholeRequest = std::chrono::seconds(30);
constexpr int kIoTimeoutMs = 15000;

std::unexpected<Error> network(std::string text) { return fail(ErrorCode::plugin_network, "PLUGIN_NETWORK: " + text); }
std::unexpected<Error> too_big() { return fail(ErrorCode::plugin_invalid, "PLUGIN_INVALID: package exceeds 50MB limit"); }

struct Socket {
  int fd = -1;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

Result<void> connect_to(Socket& sock, const std::string& host, std::uint16_t port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string where = "connect " + host + ":" + std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
    return std::unexpected(Error(::gai_strerror(rc)).context(where));
  int last = ECONNREFUSED;
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      sock.fd = fd;
      break;
    }
    last = errno;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (sock.fd < 0) return std::unexpected(Error(std::strerror(last)).context(where));
  timeval tv{kIoTimeoutMs / 1000, 0};
  ::setsockopt(sock.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(sock.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return {};
}

std::uint16_t port_of(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 80;
  return port;
}

std::optional<std::string> header_value(std::string_view head, std::string_view name) {
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    std::size_t end = head.find("\r\n", pos + 2);
    std::string_view line = head.substr(pos + 2, end == std::string_view::npos ? std::string_view::npos : end - pos - 2);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && base::ascii_iequal(line.substr(0, colon), name)) {
      auto value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
      return std::string(value);
    }
    pos = end;
  }
  return std::nullopt;
}

// A chunked body without its framing, or nothing when the framing is broken.
std::optional<std::string> unchunk(std::string_view raw) {
  std::string out;
  for (;;) {
    auto line_end = raw.find("\r\n");
    if (line_end == std::string_view::npos) return std::nullopt;
    std::string_view size_text = raw.substr(0, raw.find_first_of(";\r"));
    std::uint64_t size = 0;
    auto [end, ec] = std::from_chars(size_text.data(), size_text.data() + size_text.size(), size, 16);
    if (ec != std::errc() || size_text.empty()) return std::nullopt;
    raw.remove_prefix(line_end + 2);
    if (size == 0) return out;
    if (raw.size() < size + 2) return std::nullopt;
    out.append(raw.substr(0, size));
    raw.remove_prefix(size + 2);
  }
}

}  // namespace

Result<std::string> http_get(std::string_view url, std::uint64_t expected_size, DownloadProgress& progress) {
  std::string_view rest = url.substr(7);  // after "http://"
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string path = slash == std::string_view::npos || slash + 1 == rest.size() ? "/" : std::string(rest.substr(slash));
  const auto colon = authority.find(':');
  const std::string host(authority.substr(0, colon));
  std::uint16_t port = 80;
  if (colon != std::string_view::npos) {
    auto port_text = authority.substr(colon + 1);
    port = port_of(port_text.substr(0, port_text.find(':')));
  }
  Socket sock;
  if (auto ok = connect_to(sock, host, port); !ok) return std::unexpected(ok.error());
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: " + host +
                              "\r\nConnection: close\r\nUser-Agent: yorl-work-host-core\r\nAccept: */*\r\n\r\n";
  if (::send(sock.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return network("could not send the request to " + host);

  const auto deadline = Clock::now() + kWholeRequest;
  std::string raw;
  std::size_t head_end = std::string::npos;
  std::optional<std::uint64_t> length;
  char buf[65536];
  for (;;) {
    if (progress.is_cancelled()) return fail(ErrorCode::plugin_cancelled, "PLUGIN_CANCELLED: the install was cancelled");
    if (Clock::now() >= deadline) return network("timed out reading " + std::string(url));
    pollfd pfd{sock.fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 500))) == 0) continue;
    const ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
    if (n < 0) return network("reading " + std::string(url) + ": " + std::strerror(errno));
    if (n == 0) break;
    raw.append(buf, static_cast<std::size_t>(n));
    if (head_end == std::string::npos && (head_end = raw.find("\r\n\r\n")) != std::string::npos) {
      if (auto value = header_value(std::string_view(raw).substr(0, head_end), "Content-Length")) {
        std::uint64_t v = 0;
        auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), v);
        if (ec == std::errc() && end == value->data() + value->size()) length = v;
      }
    }
    if (head_end != std::string::npos) {
      const std::uint64_t body = raw.size() - head_end - 4;
      if (body > kMaxDownloadBytes) return too_big();
      progress.report_bytes(body, expected_size);
      if (length && body >= *length) break;
    }
  }
  if (head_end == std::string::npos) return network("invalid HTTP response");
  const std::string_view head = std::string_view(raw).substr(0, head_end);
  int status = 0;
  if (head.starts_with("HTTP/") && head.find(' ') != std::string_view::npos) {
    auto code = head.substr(head.find(' ') + 1, 3);
    std::from_chars(code.data(), code.data() + code.size(), status);
  }
  if (status < 200 || status > 299) return network("HTTP status " + std::to_string(status));
  std::string body = raw.substr(head_end + 4);
  if (auto te = header_value(head, "Transfer-Encoding"); te && base::ascii_lower(*te).find("chunked") != std::string::npos) {
    auto plain = unchunk(body);
    if (!plain) return network("invalid HTTP response");
    body = std::move(*plain);
  } else if (length) {
    if (body.size() < *length) return network("invalid HTTP response");
    body.resize(*length);
  }
  if (body.size() > kMaxDownloadBytes) return too_big();
  progress.report_bytes(body.size(), std::max<std::uint64_t>(expected_size, body.size()));
  return body;
}

}  // namespace host::plugins::install
