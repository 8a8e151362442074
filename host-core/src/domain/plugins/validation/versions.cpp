/*
 * Parses version texts and orders them, numbers first and pre-release identifiers second.
 * compare_versions parses both sides and still gives an order when parsing fails;
 * meets_min_host_version applies it to the host's own version.
 */
#include <charconv>

#include "core/base/utf8.hpp"
#include "domain/plugins/validation/validation.hpp"

namespace host::plugins::validation {
namespace {

// A number too large for 64 bits yields nothing: a release part then makes the version
// unparseable, while a pre-release identifier is compared as text.
std::optional<std::uint64_t> digits_value(std::string_view part) {
  if (part.empty()) return std::nullopt;
  for (char c : part)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
  if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
  return v;
}

// Empty pieces are kept, so "1..2" yields an empty middle part that parse_version can refuse.
std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

// Numbers compare by value and rank below text: "2" < "10" < "beta".
std::strong_ordering compare_identifier(std::string_view a, std::string_view b) {
  auto na = digits_value(a), nb = digits_value(b);
  if (na && nb) return *na <=> *nb;
  if (na) return std::strong_ordering::less;
  if (nb) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

std::optional<ParsedVersion> parse_version(std::string_view text) {
  text = base::trim(text);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  // Build metadata goes before the dash is searched, so "1.0.0+a-b" has no pre-release.
  text = text.substr(0, text.find('+'));
  std::string_view core = text, pre;
  if (auto dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
  }
  ParsedVersion out;
  for (auto part : split(core, '.')) {
    auto v = digits_value(part);
    if (!v) return std::nullopt;
    out.release.push_back(*v);
  }
  if (out.release.size() > 3) return std::nullopt;
  if (!pre.empty()) {
    for (auto id : split(pre, '.')) {
      if (id.empty()) return std::nullopt;
      out.pre.emplace_back(id);
    }
  }
  return out;
}

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  auto pa = parse_version(a), pb = parse_version(b);
  if (!pa && !pb) return a.compare(b) <=> 0;
  if (!pa) return std::strong_ordering::less;
  if (!pb) return std::strong_ordering::greater;
  // Missing parts count as zero, which makes "1.2" equal to "1.2.0".
  for (std::size_t i = 0; i < 3; ++i) {
    std::uint64_t x = i < pa->release.size() ? pa->release[i] : 0;
    std::uint64_t y = i < pb->release.size() ? pb->release[i] : 0;
    if (x != y) return x <=> y;
  }
  // A release without pre-release identifiers is newer than one with.
  if (pa->pre.empty() || pb->pre.empty()) return pb->pre.size() <=> pa->pre.size();
  for (std::size_t i = 0; i < pa->pre.size() && i < pb->pre.size(); ++i)
    if (auto c = compare_identifier(pa->pre[i], pb->pre[i]); c != 0) return c;
  // With all shared identifiers equal, the longer list is newer: "1.0.0-rc" < "1.0.0-rc.1".
  return pa->pre.size() <=> pb->pre.size();
}

bool meets_min_host_version(const records::MarketVersion& version) {
  if (!version.minKivDesktop) return true;
  auto min = base::trim(*version.minKivDesktop);
  // A blank or unparseable minimum sets no limit. Without this test, such text would go to the
  // comparison as the oldest version.
  if (min.empty() || !parse_version(min)) return true;
  return compare_versions(kHostVersion, min) != std::strong_ordering::less;
}

}  // namespace host::plugins::validation
