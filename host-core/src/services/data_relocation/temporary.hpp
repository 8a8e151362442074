#pragma once
// The temporary sibling a relocated file is written to: created exclusively (never through a
// link) with the target's permissions, then either renamed over the target or removed.
#include <memory>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"

namespace host::data_relocation {

class Temporary {
 public:
  static Result<Temporary> create(fs::Filesystem& fs, const std::string& target);
  Temporary(Temporary&& other) noexcept;
  Temporary& operator=(Temporary&&) = delete;
  ~Temporary();  // removes the file unless it was committed

  Status append(std::string_view data) { return file_->append(data); }
  // Flushes, renames over the target and flushes the folder.
  Status commit();
  // The target stays as it was.
  void discard();

 private:
  Temporary(fs::Filesystem& fs, std::string target, std::string path, std::unique_ptr<fs::WritableFile> file)
      : fs_(&fs), target_(std::move(target)), path_(std::move(path)), file_(std::move(file)) {}
  fs::Filesystem* fs_;
  std::string target_;
  std::string path_;
  std::unique_ptr<fs::WritableFile> file_;
  bool open_ = true;
};

// The target's name with its last extension replaced by "relocate-<uuid>".
std::string temporary_name(const std::string& target);

}  // namespace host::data_relocation
