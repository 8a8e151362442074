#include "domain/user_skills/document_reads.hpp"

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/base/fork_join.hpp"
#include "core/base/utf8.hpp"

namespace host::user_skills {
namespace {

constexpr unsigned kMaxThreads = 4;
// Fewer documents than this are read on the caller's thread alone.
constexpr std::size_t kDocumentsPerThread = 16;

}  // namespace

std::optional<std::string> read_document(const DocumentToRead& document, std::size_t max_bytes, fs::Filesystem& fs) {
  // An oversized document is passed over without reading it whole.
  if (document.size > max_bytes) return std::nullopt;
  auto text = fs.read_file(document.path);
  if (!text || text->size() > max_bytes || !base::is_valid_utf8(*text)) return std::nullopt;
  return std::move(*text);
}

bool read_document_into(const DocumentToRead& document, std::size_t max_bytes, fs::Filesystem& fs, std::string& out) {
  if (document.size > max_bytes) return false;
  // One byte past the limit tells a document that grew too large since it was looked at.
  if (!fs.read_file_into(document.path, out, max_bytes + 1)) return false;
  return out.size() <= max_bytes && base::is_valid_utf8(out);
}

std::vector<std::optional<std::string>> read_documents(const std::vector<DocumentToRead>& documents,
                                                       std::size_t max_bytes, fs::Filesystem& fs) {
  std::vector<std::optional<std::string>> out(documents.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < documents.size();)
      out[i] = read_document(documents[i], max_bytes, fs);
  };
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  // Each part claims the next document: sizes vary, so a shared cursor balances better than slices.
  base::run_parts(static_cast<unsigned>(std::min<std::size_t>(
                      {kMaxThreads, cores, std::max<std::size_t>(1, documents.size() / kDocumentsPerThread)})),
                  [&](unsigned) { work(); });
  return out;
}

}  // namespace host::user_skills
