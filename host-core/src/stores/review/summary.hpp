#pragma once
// The change summary of one snapshot: line counts, unified-diff hunks, binary and truncated flags.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/fs/beneath.hpp"
#include "core/records/review.hpp"

namespace host::review {

inline constexpr std::uint64_t kMaxSummaryBytes = 524'288;  // per side
inline constexpr std::size_t kMaxSummaryLines = 4'000;      // per side
inline constexpr std::uint64_t kMaxDiffCells = 2'000'000;   // (n + 1) * (m + 1)
inline constexpr std::size_t kHunkContext = 3;

using records::ChangeKind;
using records::DiffHunk;
using records::DiffKind;
using records::DiffLine;
using records::SnapshotOperation;
using records::SnapshotState;
using records::SnapshotSummary;

std::string_view to_text(SnapshotOperation op);
std::string_view to_text(SnapshotState state);
std::string_view to_text(ChangeKind status);

// One step of the line diff: a context or del step carries the earlier line, an add step the new one.
struct DiffOp {
  DiffKind kind;
  std::string text;
  bool operator==(const DiffOp&) const = default;
};

struct ChangeSummary {
  std::uint64_t additions = 0;
  std::uint64_t deletions = 0;
  std::vector<DiffHunk> hunks;
  bool binary = false;
  bool truncated = false;
};

// Never fails: a side that cannot be read in full becomes truncated, content that is not
// UTF-8 text becomes binary.
ChangeSummary summarize_change(bool before_exists, bool before_stored, const std::string& before_file,
                               bool after_exists, const std::string& target, fs::Filesystem& fs = fs::real());

// The same with both sides opened beneath their approved roots.
ChangeSummary summarize_change_at(bool before_exists, bool before_stored, const fs::Beneath& before_file,
                                  bool after_exists, const fs::Beneath& target, fs::Filesystem& fs = fs::real());

// Lines of a text: "\n" ends a line and takes a "\r" right before it along.
std::vector<std::string_view> split_diff_lines(std::string_view text);

// The longest-common-subsequence line diff; nothing when the table would exceed kMaxDiffCells.
std::optional<std::vector<DiffOp>> count_line_changes(const std::vector<std::string_view>& earlier,
                                                      const std::vector<std::string_view>& later);

std::vector<DiffHunk> build_hunks(const std::vector<DiffOp>& steps);
std::vector<DiffLine> hunk_lines(const DiffOp* first, const DiffOp* last);

// Members in name order; "binary"/"truncated" only when true, the hashes only when present.
nlohmann::json serialize_snapshot_summary(const SnapshotSummary& summary);

}  // namespace host::review
