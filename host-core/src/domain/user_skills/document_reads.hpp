#pragma once
// The documents a listing takes in, read whole: none for one passed over (too large, unreadable,
// not UTF-8). A long listing for a caller that keeps every text reads on a few short-lived
// threads, since reading is then most of its cost.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/fs/fs.hpp"

namespace host::user_skills {

// A document a listing will read, with what the folder listing already told about it.
struct DocumentToRead {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

std::optional<std::string> read_document(const DocumentToRead& document, std::size_t max_bytes, fs::Filesystem& fs);
// The same into `out`, whose storage the next document reuses; false for one passed over.
bool read_document_into(const DocumentToRead& document, std::size_t max_bytes, fs::Filesystem& fs, std::string& out);
// All of them, in their order; `fs` is then used from those threads at once.
std::vector<std::optional<std::string>> read_documents(const std::vector<DocumentToRead>& documents,
                                                       std::size_t max_bytes, fs::Filesystem& fs);

}  // namespace host::user_skills
