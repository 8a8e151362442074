#pragma once
// Walking a transcript's complete lines in big reads, and reading a line's type and id from
// the bytes the host's own writer puts first, so an index is built without parsing JSON.
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "stores/transcripts/lines.hpp"

namespace host::transcripts {

inline constexpr std::size_t kScanChunk = 1u << 20;

// Calls `on_line` with each complete line ("\n" included) from `from` on, and its offset.
// Gives the offset just behind the last complete line: an unfinished last line is left.
Result<std::uint64_t> scan_complete_lines(fs::ReadableFile& file, std::uint64_t from,
                                          const std::function<Status(std::string_view, std::uint64_t)>& on_line);

// The line's type: read from its first bytes when they are {"type":"<name>", else by
// classify_line.
std::optional<LineType> quick_line_type(std::string_view line);

// The id of a message line that starts {"type":"message","id":"<id>" with an id that needs
// no escapes; none otherwise (the caller then decodes the line).
std::optional<std::string_view> leading_message_id(std::string_view line);

}  // namespace host::transcripts
