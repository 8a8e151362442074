/*
 * Appends message revisions to a session's revisions file as typed JSON lines and finds one again
 * by root user id and revision index. Both appends share one template and differ only in record
 * and type name. A lookup makes two passes: the first scans the lines in file order with a light
 * matcher and keeps the offsets of those that match, the second goes back through these from the
 * newest and decodes until one succeeds. Full decoding is thus spent on matching lines only.
 */
#include "stores/transcripts/revisions.hpp"

#include <charconv>
#include <vector>

#include "core/base/trim.hpp"
#include "stores/transcripts/line_text.hpp"
#include "stores/transcripts/lines.hpp"
#include "stores/transcripts/paths.hpp"
#include "stores/transcripts/transcript.hpp"
#include "stores/transcripts/written_log.hpp"

namespace host::transcripts {
namespace {

// The path comes from session_file_for_write, which notes the session in the written log first; if
// that fails, nothing is appended here.
template <typename R>
Status append_revision_line(const std::string& data_dir, std::string_view session_id, std::string_view type,
                            const R& record, fs::Filesystem& fs) {
  auto path = session_file_for_write(data_dir, session_id, kRevisionsSuffix, fs);
  if (!path) return std::unexpected(path.error());
  std::string body;
  append_record_text(body, record);
  auto line = envelope_line(type, body);
  if (!line) return std::unexpected(line.error());
  if (auto st = append_lines(*path, std::nullopt, std::move(*line), fs); !st)
    return std::unexpected(std::move(st.error()).context("append revisions " + *path));
  return {};
}

// Accepts form feed besides the four whitespace characters of JSON.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// A cursor over one line. It borrows the text, so the line must outlive the scan and the views it
// returns. A step that succeeds leaves `i` just behind what it consumed; after a failed one the
// scan is given up.
struct Scan {
  std::string_view text;
  std::size_t i = 0;
  void skip_space() {
    while (i < text.size() && is_space(text[i])) ++i;
  }
  // At an opening quote: the raw string text, with i behind the closing quote.
  std::optional<std::string_view> string() {
    // For the text "ab" in quotes with i at 0, start becomes 1, the closing quote is found at 3,
    // the view has length 2 and i ends at 4.
    std::size_t start = ++i;
    for (; i < text.size(); ++i) {
      // The character after a backslash is stepped over, so an escaped quote does not end the
      // string. Escapes stay undecoded in the result.
      if (text[i] == '\\') {
        ++i;
      } else if (text[i] == '"') {
        return text.substr(start, i++ - start);
      }
    }
    return std::nullopt;
  }
  // Steps over one value of any kind.
  bool skip_value() {
    if (i >= text.size()) return false;
    if (text[i] == '"') return string().has_value();
    if (text[i] == '{' || text[i] == '[') {
      // Braces and brackets share one depth count, and their kinds are not compared: {"a":[1]}
      // goes 1, 2, 1, 0.
      int depth = 0;
      while (i < text.size()) {
        char c = text[i];
        // Strings are consumed whole so that brackets inside them do not count; string() has
        // already moved `i`, hence the continue.
        if (c == '"') {
          if (!string()) return false;
          continue;
        }
        if (c == '{' || c == '[') ++depth;
        if ((c == '}' || c == ']') && --depth == 0) {
          ++i;
          return true;
        }
        ++i;
      }
      return false;
    }
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' && !is_space(text[i])) ++i;
    return true;
  }
};

// Where a matching line starts, and which of the two record parsers it needs.
struct Candidate {
  std::uint64_t offset;
  bool live;
};

// Reads "type", "rootUserId" and "revisionIndex" from the top level of a line without
// parsing it; a candidate when all three are there and match.
std::optional<bool> match_line(std::string_view text, std::string_view root, std::int64_t index) {
  // The result has three states: no value for no match, false for a finished revision and true for
  // a live one. The keys may come in any order, and the scan stops once all three are known, so
  // damage further along the line only shows when load_revisions decodes it.
  Scan s{text};
  s.skip_space();
  if (s.i >= text.size() || text[s.i] != '{') return std::nullopt;
  ++s.i;
  std::optional<bool> live;
  std::optional<std::string_view> found_root;
  std::optional<std::int64_t> found_index;
  for (;;) {
    s.skip_space();
    if (s.i >= text.size() || text[s.i] != '"') return std::nullopt;
    auto name = s.string();
    if (!name) return std::nullopt;
    s.skip_space();
    if (s.i >= text.size() || text[s.i] != ':') return std::nullopt;
    ++s.i;
    s.skip_space();
    if (*name == "type") {
      if (s.i >= text.size() || text[s.i] != '"') return std::nullopt;
      auto value = s.string();
      auto type = value ? line_type_from_name(*value) : std::nullopt;
      if (type == LineType::Revision) {
        live = false;
      } else if (type == LineType::RevisionLive) {
        live = true;
      } else {
        return std::nullopt;
      }
    } else if (*name == "rootUserId") {
      if (s.i >= text.size() || text[s.i] != '"') return std::nullopt;
      found_root = s.string();
      if (!found_root) return std::nullopt;
    } else if (*name == "revisionIndex") {
      std::size_t start = s.i;
      while (s.i < text.size() && ((text[s.i] >= '0' && text[s.i] <= '9') || text[s.i] == '-')) ++s.i;
      std::int64_t value = 0;
      auto [end, ec] = std::from_chars(text.data() + start, text.data() + s.i, value);
      // The whole run must be one number: "1-2" stops early, an empty run is invalid and too many
      // digits are out of range, and each rejects the line.
      if (ec != std::errc() || end != text.data() + s.i) return std::nullopt;
      found_index = value;
    } else if (!s.skip_value()) {
      return std::nullopt;
    }
    // This asks whether `live` was set, not whether it is true; a plain revision holds false here
    // and still counts as found.
    if (live && found_root && found_index) {
      if (*found_root == root && *found_index == index) return live;
      return std::nullopt;
    }
    s.skip_space();
    // A closing brace also ends up here, so an object that lacks one of the three keys is no
    // match.
    if (s.i >= text.size() || text[s.i] != ',') return std::nullopt;
    ++s.i;
  }
}

}  // namespace

// The type name written here is what match_line reads back to choose the parser.
Status append_revision(const std::string& data_dir, std::string_view session_id, const records::RevisionRecord& record,
                       fs::Filesystem& fs) {
  return append_revision_line(data_dir, session_id, "revision", record, fs);
}

Status append_live_revision(const std::string& data_dir, std::string_view session_id,
                            const records::LiveRevisionRecord& record, fs::Filesystem& fs) {
  return append_revision_line(data_dir, session_id, "revision_live", record, fs);
}

Result<RevisionLookup> load_revisions(const std::string& data_dir, std::string_view session_id,
                                      std::string_view root_user_id, std::int64_t revision_index,
                                      fs::Filesystem& fs) {
  // Uses the plain path check, so a lookup does not mark the session as written.
  auto path = checked_session_file(data_dir, session_id, kRevisionsSuffix, fs);
  if (!path) return std::unexpected(path.error());
  if (!fs.stat(*path, false).exists) return RevisionLookup{};
  auto file = fs.open_read(*path, false);
  if (!file) return std::unexpected(std::move(file.error()).context("read " + *path));

  std::vector<Candidate> candidates;
  LineReader reader(**file);
  std::string line;
  for (;;) {
    auto more = reader.next(line);
    if (!more) return std::unexpected(more.error());
    if (!*more || line.back() != '\n') break;  // a torn last line is not considered
    if (auto live = match_line(line, root_user_id, revision_index))
      candidates.push_back({reader.line_start(), *live});
  }
  // If a live line and then a finished one were appended for the same index, the finished one is
  // tried first, and the live one is returned only when that does not decode. A read error ends
  // the lookup instead of falling back.
  for (auto it = candidates.rbegin(); it != candidates.rend(); ++it) {
    auto text = read_line_at(**file, it->offset);
    if (!text) return std::unexpected(text.error());
    std::string repaired;
    std::string_view trimmed = line_text(base::trim_ascii(*text), repaired);
    if (it->live) {
      if (auto r = records::parse_live_revision_record(trimmed)) return RevisionLookup(std::move(*r));
    } else if (auto r = records::parse_revision_record(trimmed)) {
      return RevisionLookup(std::move(*r));
    }
  }
  return RevisionLookup{};
}

}  // namespace host::transcripts
