/*
 * Checks object paths against a narrow rule and turns a key into the URL it is requested at.
 * object_url checks the key, then the key joined to the base path, and writes the encoded result
 * into a copy of the endpoint. is_strong_etag stands apart and serves conditional writes.
 */
#include "services/config_sync/transport/object_path.hpp"

#include "services/config_sync/crypto/failure.hpp"

namespace host::config_sync::transport {
namespace {

bool is_path_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

Status check_object_path(std::string_view path, bool allow_empty) {
  if (path.empty() && allow_empty) return {};
  if (path.empty() || path.size() > kMaxObjectPath)
    return sync_fail("CONFIG_SYNC_INVALID: invalid S3 object path length");
  std::size_t start = 0;
  // "a/" yields the segments "a" and "", so a trailing slash is refused; "/a" and "a//b" fail in
  // the same way.
  while (true) {
    const std::size_t end = path.find('/', start);
    const std::string_view segment = path.substr(start, end == std::string_view::npos ? path.npos : end - start);
    if (segment.empty() || segment == "." || segment == "..")
      return sync_fail("CONFIG_SYNC_INVALID: unsafe S3 object path");
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  for (char c : path)
    if (c != '/' && !is_path_byte(c)) return sync_fail("CONFIG_SYNC_INVALID: unsafe S3 object path");
  return {};
}

Result<signing::Url> object_url(const signing::Url& endpoint, std::string_view base_path, std::string_view key) {
  if (auto ok = check_object_path(key, false); !ok) return std::unexpected(ok.error());
  const std::string joined = std::string(base_path) + std::string(key);
  // The length limit holds for the whole path: a base path of 100 bytes leaves 924 for the key.
  if (auto ok = check_object_path(joined, false); !ok) return std::unexpected(ok.error());
  std::string path = "/";
  for (char c : joined) {
    if (c == ' ')
      path += "%20";
    else
      path += c;
  }
  signing::Url url = endpoint;
  if (!url.set_path(path)) return sync_fail("CONFIG_SYNC_INVALID: unsafe S3 object path");
  return url;
}

bool is_strong_etag(std::string_view etag) {
  // A weak tag such as W/"abc" fails on its first byte, and the empty tag "" on its size of 2.
  if (etag.size() < 3 || etag.size() > 256 || etag.front() != '"' || etag.back() != '"') return false;
  for (unsigned char c : etag.substr(1, etag.size() - 2))
    if (c < 0x21 || c > 0x7e || c == '"') return false;
  return true;
}

}  // namespace host::config_sync::transport
