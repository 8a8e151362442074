#pragma once
// Copies of a parent session's pasted files for a branch, with the branch's references rewritten.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"

namespace host::sessions::fork_files {

inline constexpr std::string_view kLogTarget = "yorl_vode_host_core::sessions::fork_files";

// Removes the child's scratch folder when dropped, unless the branch was committed.
class ForkFilesGuard {
 public:
  ForkFilesGuard(std::string child_scratch_dir, fs::Filesystem& fs);
  ForkFilesGuard(ForkFilesGuard&& other) noexcept;
  ForkFilesGuard& operator=(ForkFilesGuard&&) = delete;
  ForkFilesGuard(const ForkFilesGuard&) = delete;
  ForkFilesGuard& operator=(const ForkFilesGuard&) = delete;
  ~ForkFilesGuard();

  void commit() { committed_ = true; }
  const std::string& scratch_dir() const { return dir_; }

 private:
  std::string dir_;
  fs::Filesystem* fs_;
  bool committed_ = false;
};

// Replaces each occurrence of `old_text` that stands as a whole path reference (see the
// boundary rules in the source) by `new_text`. True when anything was replaced.
bool replace_path_tokens(std::string& text, std::string_view old_text, std::string_view new_text);

// Rewrites every string inside a JSON value; member names are never changed.
bool rewrite_value_paths(nlohmann::json& value, std::string_view old_text, std::string_view new_text);

inline bool rewrite_member(nlohmann::json& v, std::string_view o, std::string_view n) {
  return rewrite_value_paths(v, o, n);
}
inline bool rewrite_member(std::optional<nlohmann::json>& v, std::string_view o, std::string_view n) {
  return v && rewrite_value_paths(*v, o, n);
}
inline bool rewrite_member(std::string& v, std::string_view o, std::string_view n) {
  return replace_path_tokens(v, o, n);
}

// Over the branched transcript records: each message's `blocks` and `meta`, each compaction's
// `summary`, `retained_tail` and `details`. Nothing else in a record is touched.
template <typename Messages, typename Compactions>
bool rewrite_transcript_paths(Messages& messages, Compactions& compactions, std::string_view old_text,
                              std::string_view new_text) {
  bool changed = false;
  for (auto& m : messages) {
    changed |= rewrite_member(m.blocks, old_text, new_text);
    changed |= rewrite_member(m.meta, old_text, new_text);
  }
  for (auto& c : compactions) {
    changed |= rewrite_member(c.summary, old_text, new_text);
    changed |= rewrite_member(c.retained_tail, old_text, new_text);
    changed |= rewrite_member(c.details, old_text, new_text);
  }
  return changed;
}

// Rewrites the branch's records from one path text to another; true when anything changed.
using PathRewriter = std::function<bool(std::string_view old_text, std::string_view new_text)>;

// Copies every file of the parent's "pasted" folder that the records refer to into the
// child's, rewriting the references through `rewrite`. Every failure after the child's folder
// was found absent removes it again.
Result<ForkFilesGuard> copy_fork_inputs_with(const std::string& data_dir, std::string_view parent_session_id,
                                             std::string_view child_session_id, const PathRewriter& rewrite,
                                             fs::Filesystem& fs = fs::real());

template <typename Messages, typename Compactions>
Result<ForkFilesGuard> copy_fork_inputs(const std::string& data_dir, std::string_view parent_session_id,
                                        std::string_view child_session_id, Messages& messages,
                                        Compactions& compactions, fs::Filesystem& fs = fs::real()) {
  return copy_fork_inputs_with(
      data_dir, parent_session_id, child_session_id,
      [&](std::string_view o, std::string_view n) { return rewrite_transcript_paths(messages, compactions, o, n); },
      fs);
}

}  // namespace host::sessions::fork_files
