/*
 * Keeps the newest files that together fill the answer while searching threads add them in any
 * order. may_lead turns low-ranked files away, add trims the old end, and take empties the store,
 * newest first. One mutex guards files and totals.
 */
#include "tools/search/leading_files.hpp"

#include <iterator>

#include "tools/walk/walk_workspace.hpp"

namespace host::tools {

bool LeadingFiles::Newer::operator()(const Rank& a, const Rank& b) const {
  return newer_first(a.mtime_ms, a.path, b.mtime_ms, b.path);
}

LeadingFiles::Totals LeadingFiles::share(const FoundFile& file) const {
  Totals t;
  // A file with only undecided lines holds a rank but fills nothing.
  if (file.matched == 0) return t;
  t.files = 1;
  t.lines = file.lines.size();
  for (const GrepLine& line : file.lines) t.bytes += line.text.size() + kGrepMatchOverhead;
  return t;
}

// Display paths only add bytes, so a sum without them past the budget is past it with them.
bool LeadingFiles::full(const Totals& t) const {
  if (mode_ == GrepMode::content) return t.lines > head_limit_ || t.bytes > kGrepResultBudget;
  return t.files >= head_limit_;
}

// Once full, the last rank only gets newer, so false is final; true may be outdated by the time
// add runs, which trims again.
bool LeadingFiles::may_lead(std::int64_t mtime_ms, std::string_view path) const {
  std::lock_guard lock(mu_);
  if (!full(totals_) || files_.empty()) return true;
  const Rank& last = std::prev(files_.end())->first;
  return newer_first(mtime_ms, path, last.mtime_ms, last.path);
}

void LeadingFiles::add(FoundFile file) {
  const Totals added = share(file);
  std::lock_guard lock(mu_);
  Rank rank{file.mtime_ms, file.path};
  files_.insert_or_assign(std::move(rank), std::move(file));
  totals_.lines += added.lines;
  totals_.bytes += added.bytes;
  totals_.files += added.files;
  // The last file goes while the others alone fill the answer.
  while (!files_.empty()) {
    auto last = std::prev(files_.end());
    const Totals gone = share(last->second);
    const Totals rest{totals_.lines - gone.lines, totals_.bytes - gone.bytes, totals_.files - gone.files};
    // With a limit of 200 and files of 150, 51 and 30 lines, the 30 go, as 201 remain; the 51
    // stay, as 150 would not fill it.
    if (!full(rest)) break;
    totals_ = rest;
    files_.erase(last);
  }
}

std::vector<FoundFile> LeadingFiles::take() {
  std::lock_guard lock(mu_);
  std::vector<FoundFile> out;
  out.reserve(files_.size());
  for (auto& [rank, file] : files_) out.push_back(std::move(file));
  files_.clear();
  totals_ = {};
  return out;
}

}  // namespace host::tools
