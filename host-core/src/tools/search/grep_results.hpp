#pragma once
// What a Grep search needs and how both search back ends turn their matching lines into the
// same result object: newest file first, capped by headLimit and a byte budget.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/hashline/tool_error.hpp"

namespace host::tools {

enum class GrepMode { content, files_with_matches, count };

inline constexpr std::size_t kGrepDefaultHeadLimit = 200;
inline constexpr std::size_t kGrepMaxHeadLimit = 4000;
inline constexpr std::size_t kGrepLineChars = 16384;     // characters of a line's text kept
inline constexpr std::size_t kGrepResultBudget = 131072;  // bytes of content-mode matches
inline constexpr std::size_t kGrepMatchOverhead = 48;

// The `outputMode` argument: absent or not a string is content; the two snake and kebab
// spellings stand for filesWithMatches; any other text is INVALID_ARGUMENT.
hashline::ToolResult<GrepMode> parse_output_mode(const nlohmann::json& args);

struct GrepSearchParams {
  std::optional<std::string> include;  // trimmed; none when absent or blank
  std::string pattern;
  std::string root;         // the search root: a folder or one file
  std::string ignore_root;  // working folder of the search program, base of the workspace ignore file
  GrepMode mode = GrepMode::content;
  std::size_t head_limit = kGrepDefaultHeadLimit;
  bool include_ignored = false;
  bool case_insensitive = false;
  std::optional<std::string> data_dir;  // where the user-wide ignore file lives
  // Canonical folders a symbolic link may lead into for the in-process searcher to follow
  // it: the workspace, the scratch folder, an allowed outside search root.
  std::vector<std::string> reachable_roots;
  // The approved root the search root lies beneath: every file is opened beneath it ("/"
  // when unset, which still refuses any link on the way).
  std::string anchor;
  // The form a result names a file by (workspace-relative, or the full path elsewhere).
  std::function<std::string(const std::string& path)> display_path;
};

struct GrepLine {
  std::uint64_t line = 0;  // from 1; 0 when the search program did not say
  std::string text;        // at most kGrepLineChars characters
  bool cut = false;        // the text was shortened
};

// The text of a line cut to kGrepLineChars characters; `cut` tells whether anything went.
GrepLine make_grep_line(std::uint64_t number, std::string_view text);

// A file the answer names, as the search found it, with the numbers of the lines it shows:
// the tags are taken from these rather than from the answer's text.
struct AnsweredFile {
  std::string shown;  // its display path
  std::string path;   // where the search found it
  bool via_link = false;  // reached through a link of its own name
  std::vector<std::uint32_t> lines;  // content mode only
};

// The result object (without tags) and the files it names, in the order it took them.
struct GrepAnswer {
  nlohmann::json result;
  std::vector<AnsweredFile> files;
};

// Feeds files newest first, each with its matching lines in line order, until it stops.
class GrepAssembly {
 public:
  // `cut_in_every_mode`: cut lines count in every mode (the in-process searcher reads them
  // all), else in content mode only (the search program reports only those).
  GrepAssembly(GrepMode mode, std::size_t head_limit, bool truncated, bool cut_in_every_mode);

  // Takes one file's matching lines; a file without any adds nothing. `found` is where the
  // search found it.
  void add_file(const std::string& display_path, std::span<const GrepLine> lines, const std::string& found = {},
                bool via_link = false);
  // The same in filesWithMatches and count modes, where a file gives its number of matching
  // lines and how many of them were cut, not their texts.
  void add_counted(const std::string& display_path, std::uint64_t lines, std::uint64_t cut_lines,
                   const std::string& found = {}, bool via_link = false);
  // A limit or the budget was reached: no further file or line is taken.
  bool stopped() const { return stopped_; }
  // Lines the pattern could not be decided on: they may match, so the result is cut.
  void add_undecided(std::uint64_t lines);
  // Something the result does not hold may match.
  void mark_truncated() { truncated_ = true; }
  // The walk stopped at its cap of `files` before the result was full: files it never reached
  // may match, and the notice says that cap cut the search, not headLimit.
  void walk_capped(std::size_t files);

  nlohmann::json result() const;
  GrepAnswer answer() const { return GrepAnswer{result(), answered_}; }

 private:
  GrepMode mode_;
  std::size_t head_limit_;
  bool truncated_;
  bool cut_in_every_mode_;
  bool stopped_ = false;
  nlohmann::json matches_ = nlohmann::json::array();
  nlohmann::json counts_ = nlohmann::json::array();
  std::vector<std::string> files_;
  std::vector<AnsweredFile> answered_;  // every file with something in the answer
  std::uint64_t total_ = 0;
  std::uint64_t cut_lines_ = 0;
  std::uint64_t undecided_lines_ = 0;
  std::size_t walk_cap_ = 0;
  std::size_t bytes_ = 0;
};

struct GrepTotals {
  std::uint64_t total = 0;
  std::uint64_t cut_lines = 0;
  bool truncated = false;
  std::uint64_t undecided_lines = 0;  // lines the regex engine gave up on (in process only)
  std::size_t walk_cap = 0;           // the walk's file cap, when it alone cut the result
};

// The result object of a mode, without tags.
nlohmann::json format_grep_result(GrepMode mode, nlohmann::json matches, nlohmann::json counts,
                                  const std::vector<std::string>& files, const GrepTotals& totals);

}  // namespace host::tools
