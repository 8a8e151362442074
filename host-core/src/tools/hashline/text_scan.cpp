#include "tools/hashline/text_scan.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base/utf8.hpp"
#include "tools/hashline/tag.hpp"

namespace host::tools::hashline {
namespace {

constexpr std::size_t kBuffer = 65536;

// Feeds decoded lines to the tag, the visitor and the kept text, one piece at a time.
class LineFeed {
 public:
  explicit LineFeed(const ScanOptions& options) : options_(options), wanted_(static_cast<bool>(options.visit)) {
    EVP_DigestInit_ex(sha_.get(), EVP_sha256(), nullptr);
    text_.emplace();
    // Grown a piece at a time, a large text was mostly page faults. Decoding at most halves
    // a text (CRLF to LF), so a file of more than twice the room is never kept.
    if (options.size_hint <= options.keep_text) text_->reserve(options.size_hint);
    if (options.size_hint / 2 > options.keep_text) text_.reset();
  }

  // Nothing of a line is pending: whole lines may be taken at once.
  bool at_line_start() const { return !open_ && blanks_.empty(); }

  // `lines` whole lines that decode as themselves and end without blanks, LFs included.
  void whole_lines(std::string_view text, std::size_t lines) {
    keep(text);
    EVP_DigestUpdate(sha_.get(), text.data(), text.size());
    lines_ += lines;
  }

  // Decoded text inside one line (no line feed).
  void piece(std::string_view text) {
    if (text.empty()) return;
    open_ = true;
    keep(text);
    // Trailing blanks wait until something else follows on the line.
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    if (end > 0) {
      flush_blanks();
      EVP_DigestUpdate(sha_.get(), text.data(), end);
    }
    for (std::size_t i = end; i < text.size(); ++i) {
      if (!blanks_.empty() && blanks_.back().first == text[i]) {
        ++blanks_.back().second;
      } else {
        blanks_.emplace_back(text[i], 1);
      }
    }
    if (wanted_) {
      const std::size_t room = options_.max_chars - kept_chars_;
      const std::size_t chars = base::count_chars(text);
      if (chars <= room) {
        kept_.append(text);
        kept_chars_ += chars;
      } else {
        kept_.append(text.substr(0, base::prefix_bytes(text, room)));
        kept_chars_ = options_.max_chars;
        cut_ = true;
      }
    }
  }

  void end_line() {
    blanks_.clear();  // a line's trailing blanks never count for the tag
    EVP_DigestUpdate(sha_.get(), "\n", 1);
    keep("\n");
    finish_line();
  }

  TextScan finish() {
    blanks_.clear();
    if (open_) finish_line();
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(sha_.get(), digest, &length);
    return TextScan{tag::tag_of_digest(digest), lines_, std::move(text_)};
  }

 private:
  void flush_blanks() {
    for (const auto& [c, n] : blanks_) {
      const std::string run(std::min<std::size_t>(n, 4096), c);
      for (std::size_t left = n; left > 0; left -= std::min(left, run.size()))
        EVP_DigestUpdate(sha_.get(), run.data(), std::min(left, run.size()));
    }
    blanks_.clear();
  }

  void keep(std::string_view text) {
    if (!text_) return;
    if (text_->size() + text.size() > options_.keep_text) {
      text_.reset();
      return;
    }
    text_->append(text);
  }

  void finish_line() {
    if (options_.visit && wanted_) wanted_ = options_.visit(lines_, kept_, cut_);
    ++lines_;
    open_ = false;
    kept_.clear();
    kept_chars_ = 0;
    cut_ = false;
  }

  const ScanOptions& options_;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha_{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  std::optional<std::string> text_;
  std::vector<std::pair<char, std::size_t>> blanks_;  // the blank run at the end of the line so far
  bool open_ = false;                                  // a line has begun and not ended
  bool wanted_;                                        // there is a visitor and it still wants line texts
  std::string kept_;
  std::size_t kept_chars_ = 0;
  bool cut_ = false;
  std::size_t lines_ = 0;
};

// The bytes at the end of `bytes` that begin a UTF-8 sequence the next read completes.
std::size_t unfinished_tail(std::string_view bytes) {
  for (std::size_t back = 1; back <= 3 && back <= bytes.size(); ++back) {
    const auto c = static_cast<unsigned char>(bytes[bytes.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const std::size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

// What one read holds, looked at once, so that the whole lines at its front that need no
// decoding (UTF-8 without CR, each ending in LF without blanks before it) can be taken a run
// at a time: most lines of most files are so.
class PlainLines {
 public:
  explicit PlainLines(std::string_view read) : read_(read) {
    const std::size_t last_lf = read.rfind('\n');
    valid_ = last_lf != std::string_view::npos && base::is_valid_utf8(read.substr(0, last_lf + 1));
    next_cr_ = find_cr(read.data());
  }

  // The bytes of such lines at the front of `chunk`, a tail of the read; `lines` is how many.
  std::size_t at_front(std::string_view chunk, std::size_t& lines) {
    lines = 0;
    const char* const start = chunk.data();
    const char* const end = start + chunk.size();
    if (next_cr_ < start) next_cr_ = find_cr(start);
    const char* at = start;
#if defined(__SSE2__)
    // Sixteen bytes at a time while the lines are known to be UTF-8: the line feeds counted,
    // and the first one after a blank left to the loop below.
    if (valid_ && end - start > 16) {
      // The first byte has no byte before it in the chunk: an empty line, or part of the next.
      if (*start == '\n') {
        ++lines;
        at = start + 1;
      }
      const __m128i lf = _mm_set1_epi8('\n'), space = _mm_set1_epi8(' '), tab = _mm_set1_epi8('\t');
      const char* const stop = std::min(end, next_cr_);
      for (const char* p = start + 1; stop - p >= 16; p += 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p - 1));
        const auto feeds = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, lf)));
        const auto blanks = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(before, space), _mm_cmpeq_epi8(before, tab))));
        if (feeds & blanks) break;
        if (feeds == 0) continue;
        lines += static_cast<std::size_t>(__builtin_popcount(feeds));
        at = p + (31 - __builtin_clz(feeds)) + 1;
      }
    }
#endif
    for (;;) {
      const auto* lf = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
      if (!lf || lf > next_cr_) break;
      if (lf > at && (lf[-1] == ' ' || lf[-1] == '\t')) break;
      if (!valid_ && !base::is_valid_utf8(std::string_view(at, static_cast<std::size_t>(lf - at)))) break;
      at = lf + 1;
      ++lines;
    }
    return static_cast<std::size_t>(at - start);
  }

 private:
  // The first CR from `from` on, or the read's end.
  const char* find_cr(const char* from) const {
    const char* const end = read_.data() + read_.size();
    const void* cr = std::memchr(from, '\r', static_cast<std::size_t>(end - from));
    return cr ? static_cast<const char*>(cr) : end;
  }

  std::string_view read_;
  bool valid_ = false;  // every whole line of the read is UTF-8
  const char* next_cr_;
};

// Where the first CR or LF is, or npos.
std::size_t line_end(std::string_view chunk) {
  const void* lf = std::memchr(chunk.data(), '\n', chunk.size());
  const std::size_t before = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - chunk.data()) : chunk.size();
  if (const void* cr = std::memchr(chunk.data(), '\r', before)) {
    return static_cast<std::size_t>(static_cast<const char*>(cr) - chunk.data());
  }
  return lf ? before : std::string_view::npos;
}

// Decodes like the edit format: ill-formed sequences become U+FFFD.
void decode_into(std::string_view bytes, std::string& out) { (void)tag::decode_utf8_into(bytes, out); }

Result<std::size_t> fill(fs::ReadableFile& file, std::string& buf, std::size_t at) {
  while (at < buf.size()) {
    auto n = file.read(buf.data() + at, buf.size() - at);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    at += *n;
  }
  return at;
}

// UTF-16: the binary test and the decoder need every unit, so the file is read whole.
Result<std::optional<TextScan>> scan_whole(fs::ReadableFile& file, std::string head, const ScanOptions& options) {
  char buf[kBuffer];
  for (;;) {
    auto n = file.read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    head.append(buf, *n);
  }
  if (options.refuse_binary && tag::is_binary(head)) return std::optional<TextScan>();
  const auto decoded = tag::decode_text(head);
  head.clear();
  head.shrink_to_fit();
  LineFeed feed(options);
  std::size_t start = 0;
  const std::string& text = decoded.text;
  while (start < text.size()) {
    const std::size_t lf = text.find('\n', start);
    feed.piece(std::string_view(text).substr(start, lf == std::string::npos ? std::string::npos : lf - start));
    if (lf == std::string::npos) break;
    feed.end_line();
    start = lf + 1;
  }
  return std::optional<TextScan>(feed.finish());
}

}  // namespace

Result<std::optional<TextScan>> scan_text(fs::ReadableFile& file, const ScanOptions& options) {
  std::string buf(kBuffer, '\0');
  auto got = fill(file, buf, 0);
  if (!got) return std::unexpected(got.error());
  std::string_view first(buf.data(), *got);
  if (first.starts_with("\xFF\xFE") || first.starts_with("\xFE\xFF")) return scan_whole(file, std::string(first), options);
  if (options.refuse_binary && tag::is_binary(first.substr(0, kBinaryProbeBytes))) return std::optional<TextScan>();

  LineFeed feed(options);
  std::string carry;  // an unfinished UTF-8 sequence from the previous read
  std::string decoded;
  bool after_cr = false;  // the last byte was CR: a LF right after it belongs to it
  std::size_t skip = first.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  std::size_t size = *got;
  while (size > 0) {
    std::string_view chunk(buf.data() + skip, size - skip);
    skip = 0;
    std::optional<PlainLines> plain;
    if (!options.visit) plain.emplace(chunk);
    while (!chunk.empty()) {
      if (after_cr && chunk.front() == '\n') chunk.remove_prefix(1);
      after_cr = false;
      if (plain && carry.empty() && feed.at_line_start()) {
        std::size_t lines = 0;
        if (const std::size_t n = plain->at_front(chunk, lines); n > 0) {
          feed.whole_lines(chunk.substr(0, n), lines);
          chunk.remove_prefix(n);
          continue;
        }
      }
      const std::size_t end = line_end(chunk);
      std::string_view body = chunk.substr(0, end);
      carry.append(body);
      if (end == std::string_view::npos) {
        const std::size_t tail = unfinished_tail(carry);
        decode_into(std::string_view(carry).substr(0, carry.size() - tail), decoded);
        feed.piece(decoded);
        carry.erase(0, carry.size() - tail);
        break;
      }
      decode_into(carry, decoded);
      feed.piece(decoded);
      carry.clear();
      feed.end_line();
      after_cr = chunk[end] == '\r';
      chunk.remove_prefix(end + 1);
    }
    auto more = fill(file, buf, 0);
    if (!more) return std::unexpected(more.error());
    size = *more;
  }
  if (!carry.empty()) {
    decode_into(carry, decoded);
    feed.piece(decoded);
  }
  return std::optional<TextScan>(feed.finish());
}

}  // namespace host::tools::hashline
