#include "stores/transcripts/line_scan.hpp"

#include <cstring>
#include <string>

namespace host::transcripts {
namespace {

constexpr std::string_view kTypePrefix = "{\"type\":\"";
constexpr std::string_view kMessageIdPrefix = "{\"type\":\"message\",\"id\":\"";

}  // namespace

Result<std::uint64_t> scan_complete_lines(fs::ReadableFile& file, std::uint64_t from,
                                          const std::function<Status(std::string_view, std::uint64_t)>& on_line) {
  std::string buffer;
  std::size_t have = 0;         // bytes of buffer in use, from `at`
  std::uint64_t at = from;      // file offset of buffer[0]
  for (;;) {
    if (buffer.size() < have + kScanChunk) buffer.resize(have + kScanChunk);
    auto got = file.read_at(buffer.data() + have, kScanChunk, at + have);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return at;
    const std::size_t searched = have;
    have += *got;
    std::size_t line = 0;
    const char* base = buffer.data();
    for (std::size_t pos = searched; pos < have;) {
      const void* nl = std::memchr(base + pos, '\n', have - pos);
      if (!nl) break;
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - base) + 1;
      if (auto st = on_line(std::string_view(base + line, end - line), at + line); !st)
        return std::unexpected(st.error());
      line = pos = end;
    }
    // The unfinished tail moves to the front; a long line keeps growing the buffer.
    std::memmove(buffer.data(), base + line, have - line);
    have -= line;
    at += line;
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
    if (c == '\\' || c < 0x20) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace host::transcripts
