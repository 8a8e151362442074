#include "domain/user_skills/document_reads.hpp"

#include "core/base/utf8.hpp"

namespace host::user_skills {

bool read_document_into(const DocumentToRead& document, std::size_t max_bytes, fs::Filesystem& fs, std::string& out) {
  // An oversized document is passed over without reading it whole.
  if (document.stamp.size > max_bytes) return false;
  // One byte past the limit tells a document that grew too large since it was looked at.
  if (!fs.read_file_into(document.path, out, max_bytes + 1)) return false;
  return out.size() <= max_bytes && base::is_valid_utf8(out);
}

}  // namespace host::user_skills
