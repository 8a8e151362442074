#pragma once
// Walking a transcript's complete lines in big reads, and reading a line's type and id from
// the bytes the host's own writer puts first, so an index is built without parsing JSON.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>
#include <string_view>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "stores/transcripts/lines.hpp"

namespace host::transcripts {

inline constexpr std::size_t kScanChunk = 1u << 20;

struct ScannedLine {
  std::string_view text;  // "\n" included; valid during the call it is handed to
  std::uint64_t offset;
};

// Hands the complete lines from `from` on to `on_lines`, the lines of each read at once, so
// a caller can look ahead within them. Gives the offset just behind the last complete line:
// an unfinished last line is left.
// Reads no byte at or behind `until`.
inline constexpr std::uint64_t kScanToEnd = ~std::uint64_t{0};
Result<std::uint64_t> scan_complete_lines(fs::ReadableFile& file, std::uint64_t from, std::uint64_t until,
                                          const std::function<Status(std::span<const ScannedLine>)>& on_lines);

// The line's type: read from its first bytes when they are {"type":"<name>", else by
// classify_line.
std::optional<LineType> quick_line_type(std::string_view line);

// The id of a message line that starts {"type":"message","id":"<id>" with an id that needs
// no escapes; none otherwise (the caller then decodes the line).
std::optional<std::string_view> leading_message_id(std::string_view line);

}  // namespace host::transcripts
