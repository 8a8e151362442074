/*
 * Moves a temporary file over its target, then flushes the parent folder; a failed rename skips
 * the flush.
 */
#include "user_memory/replace_file.hpp"

namespace host::user_memory {

Status replace_file(const std::string& tmp, const std::string& target, fs::Filesystem& fs) {
  if (auto st = fs.rename(tmp, target); !st) return st;
  return fs.sync_dir(fs::parent_of(target));
}

}  // namespace host::user_memory
