#pragma once
// One pass over a text file through a small buffer: the lines as the edit format decodes
// them, the tag of the whole text and, while it stays small, the decoded text itself. Read,
// Write's read-back and the tags of search results use it so that no file is held whole.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"

namespace host::tools::hashline {

// The bytes the binary test looks at before anything else is read.
inline constexpr std::size_t kBinaryProbeBytes = 4096;

struct TextScan {
  std::string tag;
  std::size_t lines = 0;
  // The decoded text when it is at most `keep_text` bytes, else none.
  std::optional<std::string> text;
};

// Called for every line (index from 0) with its first `max_chars` characters and whether
// more followed; answers whether it still wants the text of later lines.
using LineVisitor = std::function<bool(std::size_t index, std::string_view kept, bool cut)>;

struct ScanOptions {
  std::size_t max_chars = 16384;
  std::size_t keep_text = 0;
  // The file's size when known: room for a text that will be kept is taken at once.
  std::size_t size_hint = 0;
  // Stop before decoding when the content looks binary (the first kBinaryProbeBytes bytes;
  // the whole file for UTF-16, whose test needs every unit).
  bool refuse_binary = false;
  LineVisitor visit;  // may be empty
};

// Reads `file` from its start to its end. Nothing when it looked binary; a read failure is
// returned.
Result<std::optional<TextScan>> scan_text(fs::ReadableFile& file, const ScanOptions& options);

}  // namespace host::tools::hashline
