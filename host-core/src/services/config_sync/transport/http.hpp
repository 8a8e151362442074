#pragma once
// The HTTP client of one S3 connection, over libcurl: HTTP/1.1 and HTTP/2, TLS 1.2 or newer
// against the embedded roots, no redirects, 10 s to connect and 60 s per exchange, the proxy
// variables of the environment, pooled connections. It sends one exchange and hands back the
// status, the ETag header and as much of the body as the caller's policy keeps.
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "services/config_sync/signing/signing.hpp"
#include "services/config_sync/signing/url.hpp"
#include "services/config_sync/transport/errors.hpp"

namespace host::config_sync::transport {

inline constexpr std::uint64_t kMaxObjectBytes = 67108864;
inline constexpr std::size_t kMaxErrorBody = 8192;

struct HttpRequest {
  std::string method;
  signing::Url url;
  signing::HeaderMap headers;
  std::string body;
};

// What to do with the body of a response of a given status.
enum class BodyUse {
  discard,
  object,        // kept whole, at most kMaxObjectBytes, declared or received
  error_sample,  // kept while it stays within kMaxErrorBody; the frame that would pass it ends the reading
};
using BodyPolicy = BodyUse (*)(long status);

struct HttpResponse {
  long status = 0;
  // The first ETag header of the final response, as received.
  std::optional<std::string> etag;
  std::string body;
  // Only for BodyUse::object: the body was declared or found larger than the cap.
  bool too_large = false;
  // The body broke off after the head had arrived.
  std::optional<SendFailure> body_failure;
};

struct HttpTimeouts {
  long connect_ms = 10000;
  long total_ms = 60000;
};

class HttpClient {
 public:
  // None when libcurl cannot be set up.
  static std::shared_ptr<HttpClient> create(HttpTimeouts timeouts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // A failure only when no response head arrived; `stop` ends the exchange as a time-out.
  std::expected<HttpResponse, SendFailure> perform(const HttpRequest& request, BodyPolicy policy,
                                                   std::stop_token stop) const;

 private:
  explicit HttpClient(HttpTimeouts timeouts) : timeouts_(timeouts) {}
  void* acquire() const;
  void release(void* handle) const;

  HttpTimeouts timeouts_;
  mutable std::mutex mu_;
  mutable std::vector<void*> idle_;  // easy handles, each keeping its open connections
};

}  // namespace host::config_sync::transport
