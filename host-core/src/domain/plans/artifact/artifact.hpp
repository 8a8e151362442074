#pragma once
// Plan and goal documents as markdown files below the workspace's ".kiv/<kind>" folder: how
// they are named and written (always a new file), and the read-back check before approval.
// Every access stays inside the canonical workspace and never passes through a link.
// Failures are bare codes ("PLAN_ARTIFACT_PATH_UNSAFE"); the I/O error is dropped.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "core/base/digest.hpp"
#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/plans.hpp"

namespace host::plans::artifact {

inline constexpr std::size_t kMaxMarkdownBytes = 524288;
inline constexpr int kMaxNameCandidates = 10000;

// Where the files go and when: the filesystem seam and the clock of the name's stamp.
struct ArtifactIo {
  fs::Filesystem* fs = nullptr;                // null: the real one
  std::function<std::int64_t()> now_ms;        // empty: the host's clock
  fs::Filesystem& files() const { return fs ? *fs : fs::real(); }
};

// "# <title>\n\n" in front of the markdown unless its first non-blank line is a title heading.
std::string ensure_title_heading(std::string_view title, std::string_view markdown);
// The file-name stem made from the title: at most 64 characters and 200 bytes; `kind` when empty.
std::string slug_of(std::string_view title, std::string_view kind);
// The local date and time as "%Y%m%d-%H%M".
std::string local_stamp(std::int64_t ms);

struct WrittenArtifact {
  records::PlanArtifact artifact;
  std::string absolute_path;  // for the caller's clean-up only
};

Result<WrittenArtifact> write_plan_artifact(const std::string& workspace, std::string_view kind, std::string_view title,
                                            std::string_view markdown, const ArtifactIo& io = {});
Status verify_plan_artifact(const std::string& workspace, std::string_view kind, const records::PlanArtifact& artifact,
                            const ArtifactIo& io = {});

struct ArtifactDir {
  std::string workspace;  // canonical
  std::string folder;     // workspace/.kiv/<kind>
};
Result<ArtifactDir> resolve_artifact_dir(fs::Filesystem& fs, const std::string& workspace, std::string_view kind,
                                         bool create);
Status ensure_real_directory(fs::Filesystem& fs, const std::string& path, bool create);

using base::sha256_hex;

}  // namespace host::plans::artifact
