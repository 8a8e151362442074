/*
 * Gathers the lines or per-file counts a grep finds and turns them into one JSON answer. A file
 * enters through add_file or add_counted, which fill the listed entries and running totals until
 * the head limit, or in content mode also the byte budget, sets stopped_; later files are then
 * ignored. result() hands this state to format_grep_result, which adds the truncation flag and a
 * notice built from the totals.
 */
#include "tools/search/grep_results.hpp"

#include "core/base/utf8.hpp"

namespace host::tools {
namespace {

constexpr std::string_view kTruncatedNotice =
    "results are truncated (ordered by modification time, newest first); narrow path/include or raise headLimit";
// Raising headLimit would not help here: the files past the cap were never read.
constexpr std::string_view kWalkCapNotice =
    "results are truncated (ordered by modification time, newest first); the walk's file cap was reached: only the first ";

// Up to three independent parts are joined by "; ", and an empty string means there is nothing to
// tell, so format_grep_result leaves the member out.
std::string grep_notice(const GrepTotals& totals) {
  std::string notice;
  if (totals.truncated && totals.walk_cap > 0) {
    notice = std::string(kWalkCapNotice) + std::to_string(totals.walk_cap) + " files the walk found were searched; narrow path/include";
  } else if (totals.truncated) {
    notice = kTruncatedNotice;
  }
  if (totals.cut_lines > 0) {
    if (!notice.empty()) notice += "; ";
    notice += std::to_string(totals.cut_lines) + " matching line(s) longer than " + std::to_string(kGrepLineChars) +
              " characters were cut";
  }
  if (totals.undecided_lines > 0) {
    if (!notice.empty()) notice += "; ";
    notice += "the pattern was too costly to test on " + std::to_string(totals.undecided_lines) +
              " line(s), which may match but are not listed; simplify the pattern";
  }
  return notice;
}

}  // namespace

// An absent or non-string value quietly means content, while a string that is none of the accepted
// spellings is an error.
hashline::ToolResult<GrepMode> parse_output_mode(const nlohmann::json& args) {
  auto it = args.is_object() ? args.find("outputMode") : args.end();
  if (!args.is_object() || it == args.end() || !it->is_string()) return GrepMode::content;
  const auto& text = it->get_ref<const std::string&>();
  if (text == "content") return GrepMode::content;
  if (text == "filesWithMatches" || text == "files_with_matches" || text == "files-with-matches")
    return GrepMode::files_with_matches;
  if (text == "count") return GrepMode::count;
  return hashline::tool_error("INVALID_ARGUMENT",
                              "unknown outputMode: " + text + " (content | filesWithMatches | count)");
}

GrepLine make_grep_line(std::uint64_t number, std::string_view text) {
  // `keep` is a byte offset, so it serves both the cut and the test for it: a text kept whole has
  // keep == size and is not marked.
  const std::size_t keep = base::prefix_bytes(text, kGrepLineChars);
  return GrepLine{number, std::string(text.substr(0, keep)), keep < text.size()};
}

GrepAssembly::GrepAssembly(GrepMode mode, std::size_t head_limit, bool truncated, bool cut_in_every_mode)
    : mode_(mode), head_limit_(head_limit), truncated_(truncated), cut_in_every_mode_(cut_in_every_mode) {}

void GrepAssembly::add_file(const std::string& display_path, std::span<const GrepLine> lines,
                            const std::string& found, bool via_link) {
  if (stopped_ || lines.empty()) return;
  auto stop = [this] {
    stopped_ = true;
    truncated_ = true;
  };
  if (mode_ == GrepMode::content) {
    AnsweredFile* answered = nullptr;  // once a line of the file is in
    for (const GrepLine& line : lines) {
      if (line.cut) ++cut_lines_;
      // Tested before the push, so with a head limit of 3 and five lines, three are listed and the
      // fourth ends the assembly.
      if (matches_.size() >= head_limit_) return stop();
      bytes_ += line.text.size() + display_path.size() + kGrepMatchOverhead;
      if (bytes_ > kGrepResultBudget) return stop();
      matches_.push_back({{"path", display_path}, {"line", line.line}, {"text", line.text}});
      ++total_;
      // The pointer stays valid through the loop because answered_ grows at most once per call.
      if (!answered) answered = &answered_.emplace_back(AnsweredFile{display_path, found, via_link, {}});
      answered->lines.push_back(static_cast<std::uint32_t>(line.line));
    }
    files_.push_back(display_path);
    return;
  }
  std::uint64_t cut = 0;
  for (const GrepLine& line : lines) cut += line.cut ? 1 : 0;
  add_counted(display_path, lines.size(), cut, found, via_link);
}

void GrepAssembly::add_counted(const std::string& display_path, std::uint64_t lines, std::uint64_t cut_lines,
                               const std::string& found, bool via_link) {
  if (stopped_ || lines == 0 || mode_ == GrepMode::content) return;
  if (cut_in_every_mode_) cut_lines_ += cut_lines;
  files_.push_back(display_path);
  answered_.push_back(AnsweredFile{display_path, found, via_link, {}});
  if (mode_ == GrepMode::count) counts_.push_back({{"path", display_path}, {"count", lines}});
  total_ += lines;
  // The limit counts files here, not lines: at 2, the second file is still listed and a third is
  // ignored.
  if (files_.size() >= head_limit_) {
    stopped_ = true;
    truncated_ = true;
  }
}

// Call it after the last file: a stop already recorded keeps walk_cap_ from being set, so the
// notice still suggests raising headLimit, but a later stop would not clear it.
void GrepAssembly::walk_capped(std::size_t files) {
  truncated_ = true;
  if (!stopped_) walk_cap_ = files;
}

void GrepAssembly::add_undecided(std::uint64_t lines) {
  if (lines == 0) return;
  undecided_lines_ += lines;
  truncated_ = true;
}

nlohmann::json GrepAssembly::result() const {
  return format_grep_result(mode_, matches_, counts_, files_,
                            GrepTotals{total_, cut_lines_, truncated_, undecided_lines_, walk_cap_});
}

// In the count and files modes `count` sums matching lines, so two files with 3 and 4 give 7; in
// content mode it is the number of listed matches.
nlohmann::json format_grep_result(GrepMode mode, nlohmann::json matches, nlohmann::json counts,
                                  const std::vector<std::string>& files, const GrepTotals& totals) {
  nlohmann::json out = nlohmann::json::object();
  switch (mode) {
    case GrepMode::count:
      out["counts"] = std::move(counts);
      out["count"] = totals.total;
      break;
    case GrepMode::files_with_matches:
      out["files"] = files;
      out["count"] = totals.total;
      break;
    case GrepMode::content:
      // The size must be read before the move below empties `matches`.
      out["count"] = matches.size();
      out["matches"] = std::move(matches);
      out["files"] = files.size();
      break;
  }
  out["truncated"] = totals.truncated;
  if (std::string notice = grep_notice(totals); !notice.empty()) out["notice"] = std::move(notice);
  return out;
}

}  // namespace host::tools
