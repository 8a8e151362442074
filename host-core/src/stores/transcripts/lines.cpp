/*
 * Finds a line's type by walking its raw JSON text, reads lines from a file through a small
 * buffer, and repairs text that is not valid UTF-8. The type scan tracks strings and nesting depth
 * but decodes nothing. The line reader keeps `offset_` equal to `buffer_at_ + pos_` while its
 * buffer holds bytes, and seeking, refilling and releasing the buffer all preserve that.
 */
#include "stores/transcripts/lines.hpp"

#include <array>

#include "core/base/utf8.hpp"

namespace host::transcripts {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == '\v'; }

std::size_t skip_space(std::string_view s, std::size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

// Index of the closing quote of the string whose opening quote is at `open`, or npos.
std::size_t string_end(std::string_view s, std::size_t open) {
  for (std::size_t i = open + 1; i < s.size(); ++i) {
    if (s[i] == '\\') {
      // Steps over the escaped character, so the inner quote of "a\"b" does not end the string.
      ++i;
    } else if (s[i] == '"') {
      return i;
    }
  }
  return std::string_view::npos;
}

}  // namespace

// Compares the name as written, without decoding escapes; an unknown name gives none.
std::optional<LineType> line_type_from_name(std::string_view raw) {
  static constexpr std::array<std::pair<std::string_view, LineType>, 5> kNames{{
      {"session", LineType::Session},
      {"message", LineType::Message},
      {"compaction", LineType::Compaction},
      {"revision", LineType::Revision},
      {"revision_live", LineType::RevisionLive},
  }};
  for (const auto& [name, type] : kNames)
    if (raw == name) return type;
  return std::nullopt;
}

std::optional<LineType> classify_line(std::string_view s) {
  std::size_t i = skip_space(s, 0);
  if (i >= s.size() || s[i] != '{' || i + 1 >= s.size()) return std::nullopt;
  ++i;
  int depth = 1;
  while (i < s.size()) {
    char c = s[i];
    if (c == '"') {
      std::size_t end = string_end(s, i);
      if (end == std::string_view::npos) return std::nullopt;
      std::string_view raw = s.substr(i + 1, end - i - 1);
      i = end + 1;
      // Nested members sit at a greater depth and are passed over:
      // {"meta":{"type":"x"},"type":"message"} gives Message. Strings are skipped whole, so a
      // brace inside one does not change the depth.
      if (depth == 1 && raw == "type") {
        std::size_t k = skip_space(s, i);
        if (k >= s.size() || s[k] != ':') return std::nullopt;
        k = skip_space(s, k + 1);
        if (k >= s.size() || s[k] != '"') return std::nullopt;
        std::size_t vend = string_end(s, k);
        if (vend == std::string_view::npos) return std::nullopt;
        return line_type_from_name(s.substr(k + 1, vend - k - 1));
      }
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if (c == '}' || c == ']') {
      // The outer object has closed without a type; whatever follows it is not looked at.
      if (--depth <= 0) return std::nullopt;
    }
    ++i;
  }
  return std::nullopt;
}


void LineReader::seek(std::uint64_t offset) {
  // Lines of a page often sit in the bytes already read: keep them.
  if (!buffer_.empty() && offset >= buffer_at_ && offset <= buffer_at_ + buffer_.size()) {
    pos_ = static_cast<std::size_t>(offset - buffer_at_);
    offset_ = offset;
    return;
  }
  offset_ = offset;
  buffer_.clear();
  pos_ = 0;
  buffer_at_ = offset;
  eof_ = false;
}

Status LineReader::fill() {
  // Keep the unreturned tail and read behind it.
  if (pos_ > 0) {
    buffer_.erase(0, pos_);
    buffer_at_ += pos_;
    pos_ = 0;
  }
  std::size_t have = buffer_.size();
  buffer_.resize(have + kReadBufferSize);
  auto got = file_.read_at(buffer_.data() + have, kReadBufferSize, buffer_at_ + have);
  if (!got) {
    // Drops the room added for the read, so the buffer again ends at the last real byte.
    buffer_.resize(have);
    return std::unexpected(got.error());
  }
  buffer_.resize(have + *got);
  // A short read does not mean the end of the file; a read of zero bytes does.
  if (*got == 0) eof_ = true;
  return {};
}

Result<bool> LineReader::next(std::string& line) {
  line.clear();
  // A reader built with a nonzero offset still has `buffer_at_` at 0, so the two are brought
  // together before the first fill().
  if (buffer_.empty()) buffer_at_ = offset_;
  line_start_ = offset_;
  std::size_t scan = pos_;
  for (;;) {
    auto nl = buffer_.find('\n', scan);
    if (nl != std::string::npos) {
      line.assign(buffer_, pos_, nl + 1 - pos_);
      pos_ = nl + 1;
      offset_ += line.size();
      break;
    }
    // The last line may lack its newline and is still returned; false comes when no bytes are
    // left. A failed read leaves `offset_` at the line's start, so a later call begins with the
    // same line.
    if (eof_) {
      line.assign(buffer_, pos_, std::string::npos);
      pos_ = buffer_.size();
      offset_ += line.size();
      if (line.empty()) return false;
      break;
    }
    // Counts the unreturned bytes already searched. With `pos_` 100 in a buffer of 8192 that is
    // 8092, which is where the new bytes begin after fill().
    std::size_t searched = buffer_.size() - pos_;
    if (auto st = fill(); !st) return std::unexpected(st.error());
    scan = searched;  // fill() moved the unreturned bytes to the front
  }
  if (buffer_.capacity() > kLongLine && pos_ >= buffer_.size()) {
    std::string().swap(buffer_);
    pos_ = 0;
    buffer_at_ = offset_;
  }
  return true;
}

Result<std::string> read_line_at(fs::ReadableFile& file, std::uint64_t offset) {
  LineReader reader(file, offset);
  std::string line;
  auto more = reader.next(line);
  if (!more) return std::unexpected(more.error());
  return line;
}

// The result views either `raw` or `repaired`, so it is valid only while both stay alive and
// unchanged.
std::string_view line_text(std::string_view raw, std::string& repaired) {
  if (base::is_valid_utf8(raw)) {
    repaired.clear();
    return raw;
  }
  repaired = base::replace_ill_formed(raw);
  return repaired;
}

}  // namespace host::transcripts
