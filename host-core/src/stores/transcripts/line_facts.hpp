#pragma once
// What the index needs of each complete line of a transcript, found by scanning its bytes: a big
// stretch is cut at line starts into parts scanned on threads of their own.
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"

namespace host::transcripts {

struct LineFacts {
  enum Kind : std::uint8_t { other, message, known_form_message, compaction };
  std::uint64_t offset = 0;
  std::uint64_t id_hash = 0;  // of a known_form_message's id, read from its first bytes
  Kind kind = other;
};

struct ScannedFacts {
  std::vector<std::vector<LineFacts>> parts;  // in file order
  std::uint64_t covered = 0;                  // just behind the last complete line
};

// Facts of the complete lines from `from` (a line start) on; `size` is the file's length when
// the scan began and decides how many parts it is cut into.
Result<ScannedFacts> scan_line_facts(fs::ReadableFile& file, std::uint64_t from, std::uint64_t size);

// The hash the index keeps an id under.
std::uint64_t id_hash(std::string_view id);

}  // namespace host::transcripts
