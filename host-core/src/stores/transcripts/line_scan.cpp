/*
 * Reads a file in large chunks and hands out its newline-terminated lines, carrying the unfinished
 * tail of one read over into the next. The type and id helpers look at a line's opening bytes,
 * which works when the members stand in the expected order with no spaces between them. When the
 * opening does not fit, the type falls back to the full scan of classify_line, while the id helper
 * gives none.
 */
#include "stores/transcripts/line_scan.hpp"

#include <algorithm>
#include <cstring>
#include <string>

namespace host::transcripts {
namespace {

constexpr std::string_view kTypePrefix = "{\"type\":\"";
constexpr std::string_view kMessageIdPrefix = "{\"type\":\"message\",\"id\":\"";

}  // namespace

Result<std::uint64_t> scan_complete_lines(fs::ReadableFile& file, std::uint64_t from, std::uint64_t until,
                                          const std::function<Status(std::span<const ScannedLine>)>& on_lines) {
  std::string buffer;
  std::vector<ScannedLine> lines;
  std::size_t have = 0;     // bytes of buffer in use
  std::uint64_t at = from;  // file offset of buffer[0]
  for (;;) {
    if (buffer.size() < have + kScanChunk) buffer.resize(have + kScanChunk);
    const std::uint64_t next = at + have;
    // When `until` falls inside a line, the part in front of it is read but not handed out, and
    // `at` still names that line's start.
    if (next >= until) return at;
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kScanChunk, until - next));
    auto got = file.read_at(buffer.data() + have, want, next);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return at;
    // The carried tail is known to hold no newline, so the search begins behind it: with a
    // 100-byte tail `pos` starts at 100 while `start` stays 0, and the first line found includes
    // the tail.
    const std::size_t searched = have;
    have += *got;
    const char* base = buffer.data();
    std::size_t start = 0;
    lines.clear();
    for (std::size_t pos = searched; pos < have;) {
      const void* nl = std::memchr(base + pos, '\n', have - pos);
      if (!nl) break;
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
      lines.push_back(ScannedLine{std::string_view(base + start, end - start), at + start});
      start = pos = end;
    }
    // The views point into `buffer`, so the callback has to run before the memmove below
    // overwrites them.
    if (!lines.empty())
      if (auto st = on_lines(lines); !st) return std::unexpected(st.error());
    // The unfinished tail moves to the front; a long line keeps growing the buffer.
    std::memmove(buffer.data(), base + start, have - start);
    have -= start;
    at += start;
    if (have == 0 && buffer.size() > 2 * kScanChunk) std::string().swap(buffer);
  }
}

std::optional<LineType> quick_line_type(std::string_view line) {
  if (line.starts_with(kTypePrefix)) {
    std::string_view rest = line.substr(kTypePrefix.size());
    const std::size_t close = rest.find('"');
    // A name followed by "," or "}" is the whole member; anything else is left to the scan.
    if (close != std::string_view::npos && close + 1 < rest.size() && (rest[close + 1] == ',' || rest[close + 1] == '}') &&
        rest.substr(0, close).find('\\') == std::string_view::npos)
      return line_type_from_name(rest.substr(0, close));
  }
  return classify_line(line);
}

std::optional<std::string_view> leading_message_id(std::string_view line) {
  if (!line.starts_with(kMessageIdPrefix)) return std::nullopt;
  std::string_view rest = line.substr(kMessageIdPrefix.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const auto c = static_cast<unsigned char>(rest[i]);
    if (c == '"') return rest.substr(0, i);
    // With an escape the raw bytes would differ from the decoded id, so the caller has to decode
    // the line.
    if (c == '\\' || c < 0x20) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace host::transcripts
