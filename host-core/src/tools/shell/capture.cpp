/*
 * Turns raw output bytes into valid UTF-8, keeps a bounded head of them while counting what is
 * left out, and cuts finished text down to a budget. Chunks pass through decoding into the
 * capture, and the StreamCapture the caller hands in carries all state between calls, with no
 * locking here. The tail must be flushed after the last chunk and before the capture is finished,
 * or bytes still pending are missing from the result. Cutting to a budget is independent of the
 * capture: it takes a whole text, tries to save it to a file, and returns one end of it with a
 * notice.
 */
#include "tools/shell/capture.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <vector>

#include "core/base/utf8.hpp"
#include "core/logging/logging.hpp"

namespace host::tools::shell {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Compares against the room left below the maximum, because into + n could itself wrap before a
// test saw it.
void add_saturating(std::uint64_t& into, std::uint64_t n) {
  into = n > std::numeric_limits<std::uint64_t>::max() - into ? std::numeric_limits<std::uint64_t>::max() : into + n;
}

std::uint64_t line_feeds(std::string_view text) { return static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')); }

// An omitted part counts its line feeds, plus one for a line it leaves unfinished.
void count_omitted(std::uint64_t& bytes, std::uint64_t& lines, std::string_view part) {
  // back() below needs at least one byte.
  if (part.empty()) return;
  add_saturating(bytes, part.size());
  // "a\nb" counts as two lines, "a\n" as one.
  add_saturating(lines, line_feeds(part) + (part.back() != '\n' ? 1 : 0));
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Whether the bytes at `i` are a valid start of a sequence that the end of `text` cut short:
// each byte present lies in the range its place allows, and more bytes could complete it.
bool incomplete_at_end(std::string_view text, std::size_t i) {
  const auto c = static_cast<unsigned char>(text[i]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // past U+10FFFF
  }
  const std::size_t have = text.size() - i;
  // No length is set for ASCII, a stray continuation byte or a lead that is never valid, so none
  // of these waits for more input. E2 82 at the end has 2 of 3 bytes and does wait; ED A0 fails
  // the second-byte range and is replaced at once.
  if (need == 0 || have >= need) return false;
  for (std::size_t k = 1; k < have; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if (k == 1 ? b < lo || b > hi : !is_continuation(b)) return false;
  }
  return true;
}

// Decodes `pending` into `out`, leaving in it only an incomplete sequence at its end
// (none when `final`).
void decode_pending(std::string& pending, std::string& out, bool final) {
  std::size_t i = 0;
  while (i < pending.size()) {
    std::size_t len = base::sequence_length(pending, i);
    if (len > 0) {
      out.append(pending, i, len);
      i += len;
      continue;
    }
    // At most three bytes stay behind, since the longest sequence has four. On the final pass they
    // become a replacement instead.
    if (!final && incomplete_at_end(pending, i)) break;
    // One replacement for the maximal ill-formed prefix.
    std::size_t pos = i;
    base::next_code_point(pending, pos);
    out += kReplacement;
    i = pos;
  }
  pending.erase(0, i);
}

std::string join_lines(const std::vector<std::string_view>& pieces, std::size_t from, std::size_t to) {
  std::string out;
  for (std::size_t k = from; k < to; ++k) {
    if (k > from) out += '\n';
    out += pieces[k];
  }
  return out;
}

// Process-wide, so two spills with the same label in the same millisecond still get different file
// names.
std::uint64_t spill_counter_next() {
  static std::atomic<std::uint64_t> counter{0};
  return counter.fetch_add(1);
}

}  // namespace

void append_output_chunk(StreamCapture& c, std::string_view text) {
  const std::size_t n = text.size();
  if (n == 0) return;
  // Both tests are needed: a capture can be exactly full with nothing omitted yet, and the next
  // chunk must still go on to set the flag.
  if (c.truncated && c.captured.size() >= kCaptureMaxBytes) {
    count_omitted(c.omitted_bytes, c.omitted_lines, text);
    return;
  }
  std::size_t room_lines = n;
  if (c.captured_lines >= kCaptureMaxLines) {
    room_lines = 0;
  } else {
    // Finds the line feed that uses up the line limit and keeps it. With 2 lines left, "a\nb\nc"
    // has its second feed at index 3, so 4 bytes fit.
    std::uint64_t left = kCaptureMaxLines - c.captured_lines;
    for (std::size_t i = 0; i < n; ++i)
      if (text[i] == '\n' && --left == 0) {
        room_lines = i + 1;
        break;
      }
  }
  const std::size_t room_bytes = c.captured.size() >= kCaptureMaxBytes ? 0 : kCaptureMaxBytes - c.captured.size();
  // The tighter limit wins, then the cut backs up until the first omitted byte starts a character.
  // With room for 4 bytes, "abc€" is cut at 3, not inside the three-byte sign.
  std::size_t s = std::min(room_bytes, room_lines);
  while (s > 0 && s < n && is_continuation(static_cast<unsigned char>(text[s]))) --s;
  if (s == 0) {
    c.truncated = true;
    count_omitted(c.omitted_bytes, c.omitted_lines, text);
    return;
  }
  c.captured.append(text.substr(0, s));
  c.captured_lines += line_feeds(text.substr(0, s));
  if (s == n) return;
  c.truncated = true;
  count_omitted(c.omitted_bytes, c.omitted_lines, text.substr(s));
}

// Returns all text decoded by this call, even what the capture had no room for. A character split
// over two chunks comes out whole with the second.
std::string split_valid_utf8_prefix(StreamCapture& c, std::string_view bytes) {
  c.pending.append(bytes);
  std::string out;
  decode_pending(c.pending, out, false);
  append_output_chunk(c, out);
  return out;
}

std::string flush_output_tail(StreamCapture& c) {
  if (c.pending.empty()) return {};
  std::string out;
  decode_pending(c.pending, out, true);
  append_output_chunk(c, out);
  return out;
}

FinishedOutput finish_captured_output(const StreamCapture& c) {
  FinishedOutput out{c.captured, c.truncated};
  if (c.truncated) {
    // The notice is added on top of the capture limits, so the result can be longer than they
    // allow.
    out.text += "\n\n[truncated: output exceeded " + std::to_string(kCaptureMaxBytes / 1024) + "KB or " +
                std::to_string(kCaptureMaxLines) + " lines; omitted " + std::to_string(c.omitted_bytes) +
                " bytes and " + std::to_string(c.omitted_lines) + " lines]";
  }
  return out;
}

FinishedOutput spill_tool_output(std::string text, const OutputBudget& budget,
                                 const std::optional<std::string>& directory, std::string_view label,
                                 fs::Filesystem& fs) {
  const std::uint64_t lines = text.empty() ? 0 : line_feeds(text) + (text.back() != '\n' ? 1 : 0);
  if (text.size() <= budget.max_bytes && lines <= budget.max_lines) return {std::move(text), false};

  // Stays empty without a directory or when any step of saving fails; the text is cut all the same
  // and only the notice differs.
  std::optional<std::string> saved;
  if (directory) {
    const std::string folder = *directory + "/tool-output";
    if (fs::create_dirs(fs, folder)) {
      const auto ms = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                    std::chrono::system_clock::now().time_since_epoch())
                                                    .count());
      const std::string path = folder + "/" + std::string(label) + "-" + std::to_string(ms) + "-" +
                               std::to_string(spill_counter_next()) + ".log";
      // A link planted at the name must not redirect the write.
      auto file = fs.open_write(path, true, false);
      Status written = file ? (*file)->append(text) : Status(std::unexpected(file.error()));
      // A failed close counts as a failed save, so the notice names a path only after both append
      // and close succeeded.
      if (written && file) written = (*file)->close();
      if (written)
        saved = path;
      else
        logging::get(logging::kHostTarget)->warn("tool output spill failed path={} error={}", path, written.error().chain());
    }
  }
  const std::string sentence = saved ? " Full output saved to " + *saved + " — Grep it, or Read it with offset/limit."
                                     : std::string(" Narrow the request to see more.");

  // The pieces are views into text, which must stay unchanged until the kept part is copied out.
  std::vector<std::string_view> pieces;
  std::string_view rest = text;
  for (;;) {
    auto nl = rest.find('\n');
    pieces.push_back(rest.substr(0, nl));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  const std::size_t u = pieces.size();
  const std::size_t candidates = static_cast<std::size_t>(std::min<std::uint64_t>(budget.max_lines, u));
  const bool first = budget.keep == OutputBudget::Keep::first;
  std::size_t k = 0;
  std::uint64_t total = 0;
  // Takes whole lines from the chosen end, each after the first costing one more byte for its line
  // feed, and stops at the first that does not fit. With a limit of 7 bytes, "abc", "de", "fgh"
  // add up to 3, 6, 10, so two are kept.
  while (k < candidates) {
    const auto& piece = first ? pieces[k] : pieces[u - 1 - k];
    const std::uint64_t next = total + piece.size() + (k > 0 ? 1 : 0);
    if (next > budget.max_bytes) break;
    total = next;
    ++k;
  }
  std::string kept;
  std::string notice;
  const std::string kb = std::to_string(budget.max_bytes / 1024);
  // No candidates means a line limit of zero, which keeps nothing.
  if (k >= 1 || candidates == 0) {
    kept = first ? join_lines(pieces, 0, k) : join_lines(pieces, u - k, u);
    notice = "[truncated: kept the " + std::string(first ? "first" : "last") + " " + std::to_string(k) + " of " +
             std::to_string(u) + " lines; limit " + std::to_string(budget.max_lines) + " lines / " + kb + "KB." +
             sentence + "]";
  } else {
    const auto piece = first ? pieces[0] : pieces[u - 1];
    const std::size_t max = static_cast<std::size_t>(budget.max_bytes);
    if (first) {
      kept = std::string(base::cut_at_boundary(piece, max));
    } else {
      // Cannot wrap: this branch is reached only when the piece is longer than the byte limit.
      // Moving forward past continuation bytes starts the tail on a character: "ab€cd" with a
      // limit of 4 goes from 3 to 5 and keeps "cd".
      std::size_t start = piece.size() - max;
      while (start < piece.size() && is_continuation(static_cast<unsigned char>(piece[start]))) ++start;
      kept = std::string(piece.substr(start));
    }
    notice = "[truncated: no complete line fits the " + kb + "KB limit; kept " + std::to_string(kept.size()) +
             " bytes of a single " + std::to_string(piece.size()) + "-byte line." + sentence + "]";
  }
  // The notice stands on the side where text was dropped.
  return {first ? kept + "\n\n" + notice : notice + "\n\n" + kept, true};
}

}  // namespace host::tools::shell
