#include "domain/agent_capabilities/levels.hpp"

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <utility>

#include <fmt/format.h>

#include "core/base/case.hpp"
#include "core/base/utf8.hpp"

namespace host::agent_capabilities {
namespace {

std::string global_root() {
  if (const char* dir = std::getenv("YORL_VODE_AGENTS_DIR"); dir && base::is_valid_utf8(dir)) {
    std::string trimmed(base::trim(dir));
    if (!trimmed.empty()) return trimmed;
  }
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home) + "/.agents";
  return "./.agents";
}


}  // namespace

std::string_view level_text(CapabilityLevel level) { return level == CapabilityLevel::global ? "global" : "project"; }

Result<CapabilityLevel> parse_level(std::string_view text) {
  if (text == "global") return CapabilityLevel::global;
  if (text == "project") return CapabilityLevel::project;
  return fail(ErrorCode::capability_invalid, fmt::format("CAPABILITY_INVALID: unknown level \"{}\"", text));
}

Result<std::string> resolve_capability_dir(CapabilityLevel level, const std::optional<std::string>& project_path,
                                           std::string_view kind) {
  std::string root;
  if (level == CapabilityLevel::project) {
    std::string trimmed = project_path ? std::string(base::trim(*project_path)) : std::string();
    if (trimmed.empty()) return fail(ErrorCode::capability_invalid, "CAPABILITY_INVALID: projectPath is required");
    root = trimmed + "/.agents";
  } else {
    root = global_root();
  }
  return root + "/" + std::string(kind);
}

Listing list_dir_sorted(const std::string& dir, std::string_view extension, fs::Filesystem& fs) {
  Listing out;
  auto entries = fs.list_dir(dir);
  if (!entries) {
    // Missing lists as empty; anything else that exists but cannot be listed is incomplete.
    if (!fs::is_not_found(entries.error())) out.complete = false;
    return out;
  }
  for (const auto& entry : *entries) {
    auto dot = entry.name.rfind('.');
    if (dot == std::string::npos || !base::ascii_iequal(std::string_view(entry.name).substr(dot + 1), extension)) continue;
    std::string path = dir + "/" + entry.name;
    // The listing already knows a plain entry's type; only a link needs a look through it.
    if (!(entry.is_symlink ? fs.stat(path).is_file : entry.is_file)) continue;
    out.paths.push_back(std::move(path));
  }
  std::sort(out.paths.begin(), out.paths.end());
  return out;
}

std::string file_modified_at(const std::string& path, fs::Filesystem& fs) {
  auto info = fs.stat(path);
  return modified_at_text(info.exists ? info.mtime_ns : 0);
}

namespace {

// `value` in exactly `width` decimal digits; it has no more than that.
void put_digits(std::string& out, unsigned value, int width) {
  char digits[10];
  for (int i = width - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(digits, static_cast<std::size_t>(width));
}

}  // namespace

std::string modified_at_text(std::int64_t ns) {
  std::int64_t whole = ns / 1000000000, within = ns % 1000000000;
  if (within < 0) {
    within += 1000000000;
    --whole;
  }
  const std::time_t secs = static_cast<std::time_t>(whole);
  // Write times are kept in 100 ns units; the fraction shows 0, 3, 6 or 9 digits, the fewest exact.
  const auto nanos = static_cast<std::uint32_t>(within / 100 * 100);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  const int year = tm.tm_year + 1900;
  std::string out;
  out.reserve(36);
  // Listings write one of these per file: the digits are put directly, not through the formatter.
  if (year >= 0 && year <= 9999)
    put_digits(out, static_cast<unsigned>(year), 4);
  else
    out = fmt::format("{:04}", year);
  for (const auto& [sep, part] : {std::pair{'-', tm.tm_mon + 1}, std::pair{'-', tm.tm_mday}, std::pair{'T', tm.tm_hour},
                                  std::pair{':', tm.tm_min}, std::pair{':', tm.tm_sec}}) {
    out += sep;
    put_digits(out, static_cast<unsigned>(part), 2);
  }
  if (nanos % 1000000 == 0) {
    if (nanos != 0) {
      out += '.';
      put_digits(out, nanos / 1000000, 3);
    }
  } else if (nanos % 1000 == 0) {
    out += '.';
    put_digits(out, nanos / 1000, 6);
  } else {
    out += '.';
    put_digits(out, nanos, 9);
  }
  return out + "+00:00";
}

}  // namespace host::agent_capabilities
