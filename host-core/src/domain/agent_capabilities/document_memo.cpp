/*
 * Looks up remembered document facts by folder and path, and gives them only while the file's
 * stamp matches exactly.
 */
#include "domain/agent_capabilities/document_memo.hpp"

namespace host::agent_capabilities {

FileStamp stamp_of(const fs::FileInfo& info) {
  return {info.device, info.inode, info.size, info.mtime_ns, info.ctime_ns};
}

const SkillDocumentFacts* DocumentMemo::find(const std::string& folder, const std::string& path,
                                             const FileStamp& stamp) const {
  const auto f = folders_.find(folder);
  if (f == folders_.end()) return nullptr;
  const auto d = f->second.find(path);
  // A changed stamp looks like an absent entry. The pointer leads into folders_, so a later
  // replace can leave it dangling.
  return d != f->second.end() && d->second.stamp == stamp ? &d->second.facts : nullptr;
}

bool DocumentMemo::keeps(const FileStamp& stamp, std::int64_t now_ns) const {
  // A file system that tells no inode or change time gives nothing to trust.
  return stamp.inode != 0 && stamp.ctime_ns != 0 && stamp.ctime_ns <= now_ns - settle_ns_;
}

void DocumentMemo::replace(const std::string& folder, Folder documents) {
  if (documents.empty()) {
    folders_.erase(folder);
    return;
  }
  // A 33rd folder clears the whole memo first, which costs only fresh reads; replacing a known
  // folder leaves the others alone.
  if (!folders_.contains(folder) && folders_.size() >= kMaxFolders) folders_.clear();
  folders_[folder] = std::move(documents);
}

}  // namespace host::agent_capabilities
