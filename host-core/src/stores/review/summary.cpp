/*
 * Compares the two sides of a change and produces line counts and hunks. Each side is read under a
 * size limit, rejected if it is not text, and split into lines; a longest-common-subsequence table
 * then yields a list of steps, from which the counts and the hunks are both taken. Whatever
 * exceeds a limit or cannot be read ends as a truncated summary instead of an error.
 */
#include "stores/review/summary.hpp"

#include <cassert>
#include <functional>

#include "core/base/utf8.hpp"

namespace host::review {
namespace {

// One side's content, or nothing when it cannot be had whole within the size limit.
std::optional<std::string> read_side(Result<std::unique_ptr<fs::ReadableFile>> file) {
  if (!file) return std::nullopt;
  auto info = (*file)->info();
  // Only a regular file: a device or a FIFO could never end.
  if (!info || !info->is_file || info->size > kMaxSummaryBytes) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    auto n = (*file)->read(buf, sizeof buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    out.append(buf, *n);
    if (out.size() > kMaxSummaryBytes) return std::nullopt;  // grew since the stat
  }
  return out;
}

ChangeSummary truncated() {
  ChangeSummary s;
  s.truncated = true;
  return s;
}

ChangeSummary binary() {
  ChangeSummary s;
  s.binary = true;
  return s;
}

}  // namespace

std::string_view to_text(SnapshotOperation op) { return records::variant_name(op); }
std::string_view to_text(SnapshotState state) { return records::variant_name(state); }
std::string_view to_text(ChangeKind status) { return records::variant_name(status); }

std::vector<std::string_view> split_diff_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  // A final line feed adds no empty line: "a\n" gives one line, "a\n\n" gives "a" and "", and
  // empty text gives none.
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(start));  // a last line without "\n" keeps any "\r"
      break;
    }
    std::size_t end = nl;
    // Dropping the "\r" makes "a\r\n" and "a\n" equal, so a change of line endings alone shows no
    // changed lines. The views point into `text`, which must outlive them.
    if (end > start && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(start, end - start));
    start = nl + 1;
  }
  return lines;
}

namespace {

using OpenSide = std::function<Result<std::unique_ptr<fs::ReadableFile>>()>;

// The sides come as functions so that a file is opened only when it is needed. A side that does
// not exist stays empty text, which makes a created file all additions and a deleted one all
// deletions.
ChangeSummary summarize(bool before_exists, bool before_stored, const OpenSide& before, bool after_exists,
                        const OpenSide& after) {
  std::string earlier, later;
  if (before_exists) {
    // The file was there but no copy was kept. Going on with empty text would wrongly show every
    // line as added.
    if (!before_stored) return truncated();
    auto side = read_side(before());
    if (!side) return truncated();
    earlier = std::move(*side);
  }
  if (after_exists) {
    auto side = read_side(after());
    if (!side) return truncated();
    later = std::move(*side);
  }
  // A zero byte is valid UTF-8, so the encoding check below would not catch it.
  if (earlier.find('\0') != std::string::npos || later.find('\0') != std::string::npos) return binary();
  if (!base::is_valid_utf8(earlier) || !base::is_valid_utf8(later)) return binary();
  auto e = split_diff_lines(earlier);
  auto n = split_diff_lines(later);
  if (e.size() > kMaxSummaryLines || n.size() > kMaxSummaryLines) return truncated();
  auto steps = count_line_changes(e, n);
  if (!steps) return truncated();
  ChangeSummary s;
  for (const auto& op : *steps) {
    if (op.kind == DiffKind::add) ++s.additions;
    if (op.kind == DiffKind::del) ++s.deletions;
  }
  s.hunks = build_hunks(*steps);
  return s;
}

}  // namespace

ChangeSummary summarize_change(bool before_exists, bool before_stored, const std::string& before_file,
                               bool after_exists, const std::string& target, fs::Filesystem& fs) {
  return summarize(
      before_exists, before_stored, [&] { return fs.open_read(before_file); }, after_exists,
      [&] { return fs.open_read(target); });
}

ChangeSummary summarize_change_at(bool before_exists, bool before_stored, const fs::Beneath& before_file,
                                  bool after_exists, const fs::Beneath& target, fs::Filesystem& fs) {
  return summarize(
      before_exists, before_stored, [&] { return fs::open_read_at(fs, before_file); }, after_exists,
      [&] { return fs::open_read_at(fs, target); });
}

std::optional<std::vector<DiffOp>> count_line_changes(const std::vector<std::string_view>& earlier,
                                                      const std::vector<std::string_view>& later) {
  const std::size_t n = earlier.size(), m = later.size();
  // Checked before anything is allocated; the product cannot overflow for sizes a file can have.
  if (static_cast<std::uint64_t>(n + 1) * static_cast<std::uint64_t>(m + 1) > kMaxDiffCells) return std::nullopt;
  const std::size_t w = m + 1;
  std::vector<std::uint32_t> table((n + 1) * w, 0);
  // Cell (i, j) holds the length of the longest common subsequence of earlier[i..] and later[j..].
  // The extra row and column stay 0 and stand for a side that has run out, so the fill needs no
  // bounds checks.
  auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * w + j]; };
  // Filled from the end because each cell needs its neighbours below and to the right. The walk
  // that follows can then start at (0, 0) and emit steps in file order.
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      at(i, j) = earlier[i] == later[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  std::vector<DiffOp> steps;
  steps.reserve(n + m);
  std::size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && earlier[i] == later[j]) {
      steps.push_back({DiffKind::context, std::string(earlier[i])});
      // For earlier {a, b} and later {b}, at(1, 0) is 1 and at(0, 1) is 0, so "a" is deleted and
      // "b" becomes context. When `j == m`, the loop condition guarantees that a line of `earlier`
      // is left.
      ++i, ++j;
    } else if (j == m || (i < n && at(i + 1, j) >= at(i, j + 1))) {
      // On a tie the deletion goes first, so a replaced line reads del then add.
      steps.push_back({DiffKind::del, std::string(earlier[i])});
      ++i;
    } else {
      steps.push_back({DiffKind::add, std::string(later[j])});
      ++j;
    }
  }
  return steps;
}

std::vector<DiffLine> hunk_lines(const DiffOp* first, const DiffOp* last) {
  std::vector<DiffLine> lines;
  for (const DiffOp* op = first; op != last; ++op) lines.push_back({op->kind, op->text});
  return lines;
}

std::vector<DiffHunk> build_hunks(const std::vector<DiffOp>& steps) {
  const std::size_t k = steps.size();
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  for (std::size_t p = 0; p < k; ++p) {
    if (steps[p].kind == DiffKind::context) continue;
    // The indexes are unsigned, so a change near the start has to be held at 0 instead of wrapping
    // round.
    std::size_t s = p >= kHunkContext ? p - kHunkContext : 0;
    std::size_t e = std::min(p + kHunkContext + 1, k);
    // With a context of 3, a change at step 10 covers steps 7 up to but not including 14. One at
    // step 17 starts at 14 and joins it; one at step 18 starts at 15 and opens a new range.
    if (!ranges.empty() && s <= ranges.back().second) {
      ranges.back().second = std::max(ranges.back().second, e);
    } else {
      ranges.emplace_back(s, e);
    }
  }
  std::vector<DiffHunk> hunks;
  std::size_t p = 0, old_line = 1, new_line = 1;  // line numbers at step p
  for (auto [s, e] : ranges) {
    // `p` still stands at the start of the previous hunk, so this also counts that hunk's lines as
    // well as the gap after it. Additions do not move the old number, nor deletions the new one.
    for (; p < s; ++p) {
      if (steps[p].kind != DiffKind::add) ++old_line;
      if (steps[p].kind != DiffKind::del) ++new_line;
    }
    std::size_t old_count = 0, new_count = 0;
    for (std::size_t q = s; q < e; ++q) {
      if (steps[q].kind != DiffKind::add) ++old_count;
      if (steps[q].kind != DiffKind::del) ++new_count;
    }
    assert(e <= k);
    // Line numbers start at 1 and a count is written even when it is 1: replacing the only line of
    // a file gives "@@ -1,1 +1,1 @@".
    hunks.push_back({"@@ -" + std::to_string(old_line) + "," + std::to_string(old_count) + " +" +
                         std::to_string(new_line) + "," + std::to_string(new_count) + " @@",
                     hunk_lines(steps.data() + s, steps.data() + e)});
  }
  return hunks;
}

nlohmann::json serialize_snapshot_summary(const SnapshotSummary& summary) { return records::encode(summary); }

}  // namespace host::review
