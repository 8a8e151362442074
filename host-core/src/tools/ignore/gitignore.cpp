/*
 * Turns the text of an ignore file into glob rules and uses them to decide whether a path is
 * ignored, re-included or not mentioned. parse cuts the text into lines, parse_line reduces each
 * to a glob with two flags, and the globs that compile are kept in file order. matched makes a
 * path relative to the base folder, then matched_relative scans the rules backwards, so their
 * order carries the precedence.
 */
#include "tools/ignore/gitignore.hpp"

#include <utility>

#include "core/base/utf8.hpp"
#include "core/fs/under_root.hpp"

namespace host::tools {
namespace {

struct Line {
  std::string glob;
  bool negated = false;
  bool dir_only = false;
};

// Trailing spaces go unless a backslash escapes them.
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ') {
    if (end >= 2 && line[end - 2] == '\\') break;
    --end;
  }
  return line.substr(0, end);
}

std::optional<Line> parse_line(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  line = trim_trailing_spaces(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  Line out;
  if (line.front() == '!') {
    out.negated = true;
    line.remove_prefix(1);
  } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
    line.remove_prefix(1);
  }
  // Done before the anchor test, so the closing slash of "build/" does not tie the rule to one
  // folder.
  if (!line.empty() && line.back() == '/' && !(line.size() >= 2 && line[line.size() - 2] == '\\')) {
    out.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return std::nullopt;
  // A slash at the start or in the middle anchors the rule to its folder; otherwise the
  // rule matches a name at any depth.
  bool anchored = line.find('/') != std::string_view::npos;
  if (line.front() == '/') line.remove_prefix(1);
  if (line.empty()) return std::nullopt;
  out.glob = anchored || line.starts_with("**/") ? std::string(line) : "**/" + std::string(line);
  return out;
}

}  // namespace

// With base "/w", the path "/w/a/b" gives "a/b" and "/w" itself gives "w".
std::string_view relative_to(std::string_view path, std::string_view base) {
  while (base.size() > 1 && base.back() == '/') base.remove_suffix(1);
  // The folder itself is not below itself: like a path elsewhere, it goes by its full name.
  if (auto rest = fs::below_root(path, base); rest && (path != base || base == "/")) return *rest;
  while (path.starts_with("/")) path.remove_prefix(1);
  return path;
}

IgnoreRules IgnoreRules::parse(std::string_view text, std::string base_dir) {
  IgnoreRules out;
  out.base_dir_ = std::move(base_dir);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    if (auto line = parse_line(text.substr(start, end - start))) {
      if (auto glob = GlobMatcher::compile(line->glob, Backslash::escape)) {
        out.rules_.push_back(Rule{std::move(*glob), line->negated, line->dir_only});
      }
    }
    start = end + 1;
  }
  return out;
}

std::optional<IgnoreRules> IgnoreRules::load(fs::Filesystem& fs, const std::string& file, std::string base_dir) {
  auto text = fs.read_file(file);
  if (!text) return std::nullopt;
  return parse(*text, std::move(base_dir));
}

IgnoreMatch IgnoreRules::matched(std::string_view path, bool is_dir) const {
  return matched_relative(relative_to(path, base_dir_), is_dir);
}

IgnoreMatch IgnoreRules::matched_relative(std::string_view rel, bool is_dir) const {
  if (rel.empty()) return IgnoreMatch::none;
  // Declared outside the branch because `rel` may view its bytes until the function returns.
  std::string lossy;
  if (!base::is_valid_utf8(rel)) {
    lossy = base::path_text(rel);
    rel = lossy;
  }
  // With the rules "*.log" and then "!keep.log", the path "keep.log" meets the negated rule first
  // and is whitelisted, while "a.log" goes on to the first rule and is ignored.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    // Only `rel` itself is tested: the rule "build/" does not catch the file "build/x", so a
    // caller has to ask about the folder too.
    if (it->dir_only && !is_dir) continue;
    if (it->glob.matches(rel)) return it->negated ? IgnoreMatch::whitelist : IgnoreMatch::ignore;
  }
  return IgnoreMatch::none;
}

}  // namespace host::tools
