#pragma once
// What listings learnt from skill documents, kept in the host state between listings (never
// saved), so a level whose files did not change lists from one look at each file. An entry is
// trusted only while its file's stamp is the same, and only kept for a file that last changed
// a while before the look: a change within the file system's clock tick of an earlier one can
// leave the stamp as it was.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "core/fs/fs.hpp"

namespace host::agent_capabilities {

// What tells one state of a file from another.
struct FileStamp {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t mtime_ns = 0, ctime_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stamp_of(const fs::FileInfo& info);

// What a skill document's text gives a listing, before the state is asked about it.
struct SkillDocumentFacts {
  std::uint64_t size = 0;  // bytes of the text read
  std::string name, id;    // an empty id: the text makes no skill
  std::string sort_key;    // the name lower-cased
  std::optional<std::string> description;
};

class DocumentMemo {
 public:
  struct Entry {
    FileStamp stamp;
    SkillDocumentFacts facts;
  };
  using Folder = std::map<std::string, Entry>;  // by document path

  static constexpr std::int64_t kSettleNs = 2'000'000'000;
  explicit DocumentMemo(std::int64_t settle_ns = kSettleNs) : settle_ns_(settle_ns) {}

  // The facts of `path` in `folder` while its file still has `stamp`.
  const SkillDocumentFacts* find(const std::string& folder, const std::string& path, const FileStamp& stamp) const;
  // Whether a file looked at with `stamp` at `now_ns` (since the epoch) may be kept.
  bool keeps(const FileStamp& stamp, std::int64_t now_ns) const;
  // The folder's documents as one listing met them; any it did not meet are forgotten.
  void replace(const std::string& folder, Folder documents);

 private:
  static constexpr std::size_t kMaxFolders = 32;  // project levels come and go
  std::int64_t settle_ns_;
  std::map<std::string, Folder> folders_;
};

}  // namespace host::agent_capabilities
