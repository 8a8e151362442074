#pragma once
// The documents a listing takes in, each read whole into a buffer its reader reuses and passed
// over when too large, unreadable or not UTF-8.
#include <cstdint>
#include <string>

#include "core/fs/fs.hpp"
#include "domain/agent_capabilities/document_memo.hpp"

namespace host::user_skills {

// A document a listing will read, with what the folder listing already told about it.
struct DocumentToRead {
  std::string path;
  agent_capabilities::FileStamp stamp;
};

// The document into `out`, whose storage the next document reuses; false for one passed over.
bool read_document_into(const DocumentToRead& document, std::size_t max_bytes, fs::Filesystem& fs, std::string& out);

}  // namespace host::user_skills
