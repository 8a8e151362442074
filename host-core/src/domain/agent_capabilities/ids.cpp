/*
 * Turns display names and import paths into capability ids, and finds ids or names not yet in use.
 * capability_id_from_name_or_path tries the name's slug, then the path's, then a digest. The two
 * searches look up lower-cased candidates, so their `taken` sets must hold lower-cased entries.
 */
#include "domain/agent_capabilities/ids.hpp"


#include <array>

#include <fmt/format.h>

#include "core/base/case.hpp"
#include "core/base/digest.hpp"
#include "core/base/utf8.hpp"

namespace host::agent_capabilities {
namespace {

bool is_id_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }


void drop_trailing(std::string& text, char c) {
  while (!text.empty() && text.back() == c) text.pop_back();
}

std::string file_name_of(const std::string& path) {
  auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr std::array<std::string_view, 11> kGenericFolders = {
    "tmp", "temp", "home", "files", "users", "skill", "skills", "desktop", "incoming", "downloads", "documents"};

}  // namespace

bool is_valid_capability_id(std::string_view text, std::size_t max) {
  if (text.empty() || text.size() > max || text.front() == '-') return false;
  for (char c : text)
    if (!is_id_char(c) && c != '-') return false;
  return true;
}

// "  My Tool!! v2" becomes "my-tool-v2". A name with no ASCII letter or digit gives an empty slug,
// which callers must handle.
std::string slugify_id(std::string_view name, std::size_t max) {
  const std::string lowered = base::lower_full(base::trim(name));
  std::string out;
  bool after_separator = false;
  for (std::size_t i = 0; i < lowered.size();) {
    std::size_t len = 1;
    (void)base::decode_at(lowered, i, len);
    // The step is one whole code point, so a multi-byte character counts as a single separator and
    // its later bytes are never examined on their own.
    const char c = lowered[i];
    if (len == 1 && is_id_char(c)) {
      out += c;
      after_separator = false;
    } else {
      // An empty `out` takes no '-', which keeps leading separators out of the slug.
      if (!out.empty() && !after_separator) out += '-';
      after_separator = true;
    }
    i += len;
  }
  drop_trailing(out, '-');
  if (out.size() > max) out.resize(max);
  // The cut can expose a new trailing '-': with max 3, "ab-cd" becomes "ab-" and then "ab". Bytes
  // can be cut freely here because `out` is pure ASCII.
  drop_trailing(out, '-');
  return out;
}

std::string derive_skill_name_from_path(const std::string& path) {
  std::string trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string file = file_name_of(trimmed);
  if (file.empty() || file == "." || file == "..") return "skill";
  // A skill.md says nothing about itself, so its folder names it: "/work/Review/SKILL.md" gives
  // "Review", while "/tmp/SKILL.md" gives "".
  if (base::ascii_lower(file) == "skill.md") {
    auto slash = trimmed.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "";
    const std::string parent = file_name_of(trimmed.substr(0, slash));
    if (parent.empty() || parent == "." || parent == ".." || !base::is_valid_utf8(parent)) return "";
    const std::string lower = base::ascii_lower(parent);
    for (auto generic : kGenericFolders)
      if (lower == generic) return "";
    return parent;
  }
  auto dot = file.rfind('.');
  // Only the last extension goes, so "notes.v2.md" gives "notes.v2"; a leading dot is part of the
  // name, so ".rules" stays whole.
  std::string stem = dot == std::string::npos || dot == 0 ? file : file.substr(0, dot);
  if (!base::is_valid_utf8(stem)) return "skill";
  return stem;
}

std::string capability_id_from_name_or_path(std::string_view name, const std::string& path, std::size_t max) {
  if (auto slug = slugify_id(name, max); is_valid_capability_id(slug, max)) return slug;
  // "skill" is also the fallback of derive_skill_name_from_path. Accepting it would give unrelated
  // nameless imports the same id, so it goes on to the digest.
  if (auto slug = slugify_id(derive_skill_name_from_path(path), max); slug != "skill" && is_valid_capability_id(slug, max))
    return slug;
  return "skill-" + base::sha256_hex(name).substr(0, 12);
}

std::optional<std::pair<std::string, unsigned>> unique_id_among(std::string_view id, const std::set<std::string>& taken,
                                                                std::size_t max) {
  // Suffix number 0 tells the caller that the id was free as it stood.
  if (!taken.contains(base::lower_full(id))) return std::pair{std::string(id), 0u};
  for (unsigned n = 2; n <= 999; ++n) {
    const std::string suffix = "-" + std::to_string(n);
    // The suffix counts towards `max`: with 64, "-2" leaves 62 bytes for the id and "-10" leaves
    // 61.
    const std::size_t keep = max > suffix.size() ? max - suffix.size() : 0;
    std::string kept(base::cut_at_boundary(id, keep));
    if (kept.empty()) return std::nullopt;
    // A cut that ends on '-' would otherwise give a double dash such as "abc--2".
    drop_trailing(kept, '-');
    if (kept.empty()) return std::nullopt;
    std::string candidate = kept + suffix;
    if (!taken.contains(base::lower_full(candidate))) return std::pair{std::move(candidate), n};
  }
  return std::nullopt;
}

std::string numbered_name(std::string_view base_name, unsigned n, std::size_t max) {
  if (n <= 1) return std::string(base_name.substr(0, base::prefix_bytes(base_name, max)));
  const std::string suffix = fmt::format(" ({})", n);
  const std::size_t keep = max > suffix.size() ? max - suffix.size() : 0;
  std::string kept(base_name.substr(0, base::prefix_bytes(base_name, keep)));
  // The suffix brings its own space, so one left at the cut would be doubled.
  drop_trailing(kept, ' ');
  return kept + suffix;
}

std::string free_destination_name(std::string_view base_name, const std::set<std::string>& taken, std::size_t max) {
  for (unsigned n = 1; n <= 999; ++n) {
    std::string name = numbered_name(base_name, n, max);
    if (name.empty()) continue;
    if (!taken.contains(base::lower_full(name))) return name;
  }
  return std::string(base_name);
}

}  // namespace host::agent_capabilities
