#pragma once
// Downloads of catalogs and packages: file:// URLs read from disk, everything else through
// the system curl (one child per download, polled every 120 ms, killed and reaped on every
// way out), and plain http through a small built-in client when curl is missing or cannot
// serve http at all (never as a second try after curl got an answer).
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/error/error.hpp"

namespace host::plugins::install {

inline constexpr std::uint64_t kMaxDownloadBytes = 52428800;

// Progress and cancel of one download.
class DownloadProgress {
 public:
  virtual ~DownloadProgress() = default;
  virtual void report_bytes(std::uint64_t received, std::uint64_t total) = 0;
  virtual bool is_cancelled() = 0;
};

// A catalog URL marks a package download: curl is held to https and the final URL must pass
// the package trust rules.
Result<std::string> download_with_curl(std::string_view url, const std::optional<std::string>& catalog_url,
                                       std::uint64_t expected_size, DownloadProgress& progress);
// No progress; `stop` cancels it.
Result<std::string> download_plain(std::string_view url, std::stop_token stop = {});

// The built-in HTTP/1.1 GET for plain http URLs: a 2xx status, Content-Length, chunked or
// close-delimited bodies of at most the download limit, a bounded head, 30 seconds at most,
// cancel checked between reads.
Result<std::string> http_get(std::string_view url, std::uint64_t expected_size, DownloadProgress& progress);

// A child's output as text: UTF-8 with invalid sequences replaced.
std::string decode_process_text(std::string_view bytes);

}  // namespace host::plugins::install
