/*
 * Performs one plain http GET over a blocking socket. The URL is cut into host, port and path, the
 * first address that accepts a connection is used, and the received pieces go to
 * HttpResponseParser until it is complete or the server closes. Socket closes the descriptor on
 * every return.
 */
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

#include "domain/plugins/install/download.hpp"
#include "domain/plugins/install/http_response.hpp"

namespace host::plugins::install {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWholeRequest = std::chrono::seconds(30);
constexpr int kIoTimeoutMs = 15000;

std::unexpected<Error> network(std::string text) { return fail(ErrorCode::plugin_network, "PLUGIN_NETWORK: " + text); }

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
  // getaddrinfo returns its own error codes, hence gai_strerror here and strerror for the connect
  // errors below.
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
    return std::unexpected(Error(::gai_strerror(rc)).context(where));
  // Keeps the latest connect error for the message; the starting value serves when no address gets
  // as far as a connect.
  int last = ECONNREFUSED;
  for (addrinfo* a = found; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // Set before the connect, which they bound as well (Linux applies the send time-out to it).
    timeval tv{kIoTimeoutMs / 1000, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      // From here the Socket owns the descriptor; the failed ones are closed within the loop.
      sock.fd = fd;
      break;
    }
    last = errno;
    ::close(fd);
  }
  ::freeaddrinfo(found);
  if (sock.fd < 0) return std::unexpected(Error(std::strerror(last)).context(where));
  return {};
}

// Falls back to 80 for text that is no 16-bit number: "8080" gives 8080 and "+81" gives 81, but ""
// and "70000" give 80.
std::uint16_t port_of(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  std::uint16_t port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 80;
  return port;
}

}  // namespace

Result<std::string> http_get(std::string_view url, std::uint64_t expected_size, DownloadProgress& progress) {
  // The caller must have checked the prefix, since the seven characters are cut off unseen.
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
  // A short send counts as a failure and is not resumed. MSG_NOSIGNAL turns a closed connection
  // into an error return instead of a SIGPIPE.
  if (::send(sock.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
    return network("could not send the request to " + host);

  // The response is parsed as it arrives: memory holds the body (never past the limit) and at
  // most one bounded head, whatever the server sends, for as long as it sends.
  HttpResponseParser response(kMaxDownloadBytes);
  const auto deadline = Clock::now() + kWholeRequest;
  char buf[65536];
  while (!response.complete()) {
    if (progress.is_cancelled()) return fail(ErrorCode::plugin_cancelled, "PLUGIN_CANCELLED: the install was cancelled");
    if (Clock::now() >= deadline) return network("timed out reading " + std::string(url));
    pollfd pfd{sock.fd, POLLIN, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Waiting at most 500 ms at a time brings the loop back to the cancel and deadline checks even
    // when the server is silent. The lower bound matters too: a negative time-out would make poll
    // wait without limit.
    const int ready = ::poll(&pfd, 1, static_cast<int>(std::clamp<long long>(left, 0, 500)));
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    const ssize_t n = ::recv(sock.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return network("reading " + std::string(url) + ": " + std::strerror(errno));
    // A close by the server may be the regular end of a body without a stated length, so finish()
    // decides whether the response is whole.
    if (n == 0) break;
    if (auto ok = response.feed(std::string_view(buf, static_cast<std::size_t>(n))); !ok)
      return std::unexpected(ok.error());
    if (response.has_head()) progress.report_bytes(response.body_size(), expected_size);
  }
  auto body = response.finish();
  if (!body) return std::unexpected(body.error());
  progress.report_bytes(body->size(), std::max<std::uint64_t>(expected_size, body->size()));
  return body;
}

}  // namespace host::plugins::install
