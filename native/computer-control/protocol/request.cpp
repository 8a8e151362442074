#include "protocol/request.h"

#include <cmath>

namespace computer_control::protocol {

std::string validUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto *p = reinterpret_cast<const unsigned char *>(s.data());
  size_t n = s.size(), i = 0;
  while (i < n) {
    unsigned char c = p[i];
    size_t len = 0;
    uint32_t min = 0;
    if (c < 0x80) len = 1;
    else if ((c & 0xE0) == 0xC0) len = 2, min = 0x80;
    else if ((c & 0xF0) == 0xE0) len = 3, min = 0x800;
    else if ((c & 0xF8) == 0xF0) len = 4, min = 0x10000;
    bool ok = len > 0 && i + len <= n;
    uint32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; ok && k < len; k++) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      else cp = (cp << 6) | (p[i + k] & 0x3F);
    }
    if (ok && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += "\xEF\xBF\xBD";
      i += 1;
      // One replacement for the whole broken sequence: skip its continuation bytes.
      while (i < n && (p[i] & 0xC0) == 0x80) i++;
    }
  }
  return out;
}

std::optional<int64_t> wholeNumber(const nlohmann::json &v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 2^63 itself is out of range; -2^63 is in.
    if (!std::isfinite(d) || d != std::trunc(d) || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<Request> parseRequest(std::string_view line) {
  nlohmann::json doc = nlohmann::json::parse(validUtf8(line), nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || doc.empty()) return std::nullopt;
  auto id = doc.find("id");
  if (id == doc.end()) return std::nullopt;
  std::optional<int64_t> whole = wholeNumber(*id);
  if (!whole) return std::nullopt;
  auto method = doc.find("method");
  if (method == doc.end() || !method->is_string()) return std::nullopt;
  Request r{*whole, method->get<std::string>(), nlohmann::json::object()};
  auto params = doc.find("params");
  if (params != doc.end() && params->is_object()) r.params = std::move(*params);
  return r;
}

}  // namespace computer_control::protocol
