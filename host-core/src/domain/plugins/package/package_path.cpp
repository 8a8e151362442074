/*
 * Builds the error shared by the package code and joins a package path to its root by text alone,
 * without touching the disk.
 */
#include "domain/plugins/package/package.hpp"

namespace host::plugins::package {

Error invalid(std::string_view what) {
  return Error(ErrorCode::plugin_invalid, "PLUGIN_INVALID: " + std::string(what));
}

namespace {

// NUL would cut the name short at the system call; other control characters have no place
// in a package path either.
bool has_control_char(std::string_view part) {
  // Unsigned, so UTF-8 bytes from 0x80 up do not turn negative and pass for control characters.
  for (unsigned char c : part)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace

Result<std::string> check_package_path(const std::string& root, std::string_view relative) {
  std::string path(relative);
  // Comes before the checks, so "..\x" is split and refused like "../x".
  for (char& c : path)
    if (c == '\\') c = '/';
  if ((!path.empty() && path.front() == '/') || path.find(':') != std::string::npos)
    return std::unexpected(invalid("absolute paths are not allowed"));
  std::string out = root;
  std::size_t start = 0;
  // With root "/r", "a//./b" gives "/r/a/b", and an empty path gives the root itself. ".." is
  // refused even where it would stay inside, as in "a/../b".
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view part(path.data() + start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return std::unexpected(invalid("path traversal is not allowed"));
    if (has_control_char(part)) return std::unexpected(invalid("unsupported path component"));
    // Avoids a double slash when the root already ends in one.
    if (out.empty() || out.back() != '/') out += '/';
    out += part;
  }
  return out;
}

}  // namespace host::plugins::package
