#pragma once
// Line-level helpers shared by the session-file readers: the type scan and a buffered line
// reader over an open file.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"

namespace host::transcripts {

enum class LineType { Session, Message, Compaction, Revision, RevisionLive };

// The line's "type", found by scanning the raw text at the top level of its object.
std::optional<LineType> classify_line(std::string_view line);
std::optional<LineType> line_type_from_name(std::string_view raw);

inline constexpr std::size_t kReadBufferSize = 8192;
// A line buffer grown past this is released after the line.
inline constexpr std::size_t kLongLine = 1u << 20;

// Reads lines (with their "\n") from an offset through positioned reads.
class LineReader {
 public:
  LineReader(fs::ReadableFile& file, std::uint64_t offset = 0) : file_(file), offset_(offset) {}

  // The next line into `line`, "\n" included when it has one; false at the end of the file.
  Result<bool> next(std::string& line);
  // Offset of the first byte of the line most recently returned.
  std::uint64_t line_start() const { return line_start_; }
  // Offset just behind everything returned so far.
  std::uint64_t offset() const { return offset_; }
  // Starts reading afresh at `offset`.
  void seek(std::uint64_t offset);

 private:
  Status fill();

  fs::ReadableFile& file_;
  std::uint64_t offset_;        // of the next unreturned byte
  std::uint64_t line_start_ = 0;
  std::uint64_t buffer_at_ = 0;  // file offset of buffer_[0]
  std::string buffer_;
  std::size_t pos_ = 0;
  bool eof_ = false;
};

// Reads the one line that starts at `offset` ("" at the end of the file).
Result<std::string> read_line_at(fs::ReadableFile& file, std::uint64_t offset);

// A line as text. Bytes that are not UTF-8 (a damaged file, a write torn inside a character
// that the next append then sealed as a line) read as U+FFFD, each ill-formed sequence one:
// such a line loses the characters it lost, never its place, so it is shown, counted and
// written back like the others. `repaired` holds the repaired text, and is empty when the
// line needed none.
std::string_view line_text(std::string_view raw, std::string& repaired);

}  // namespace host::transcripts
