/*
 * Replaces a whole transcript, or the lines of one message in it. Full rewrites stream through
 * BufferedWriter into a temporary file that is renamed over the target only once complete, so a
 * failure before that leaves the old transcript in place. Changing one message first looks at the
 * end of the file: if the last complete line already has that id, a new line is appended, which
 * costs far less than a rewrite. Otherwise the file is read whole and copied line by line with the
 * matches swapped.
 */
#include <memory>

#include "core/base/utf8.hpp"
#include "core/base/trim.hpp"
#include "core/fs/temporary.hpp"
#include "core/records/json_reader.hpp"
#include "stores/transcripts/index.hpp"
#include "stores/transcripts/line_text.hpp"
#include "stores/transcripts/lines.hpp"
#include "stores/transcripts/paths.hpp"
#include "stores/transcripts/transcript.hpp"
#include "stores/transcripts/written_log.hpp"

namespace host::transcripts {
namespace {

// Bounds what the fast path reads. A last line that starts before this window is left to the slow
// path.
constexpr std::uint64_t kTailBytes = 65536;

// Collects small writes into 8 KiB ones.
class BufferedWriter {
 public:
  // Owns the file. Nothing flushes on destruction, so text still in the buffer is lost unless
  // flush() runs first.
  explicit BufferedWriter(std::unique_ptr<fs::WritableFile> file) : file_(std::move(file)) {
    buffer_.reserve(kReadBufferSize);
  }
  Status write(std::string_view text) {
    // Pending text goes out before anything larger than the buffer, which keeps the order. With
    // 8000 bytes held, 300 more exceed 8192: the 8000 are flushed and the 300 buffered, while a
    // text of 10000 would go straight to the file.
    if (buffer_.size() + text.size() > kReadBufferSize) {
      if (auto st = flush(); !st) return st;
      if (text.size() >= kReadBufferSize) return file_->append(text);
    }
    buffer_.append(text);
    return {};
  }
  Status write_line(std::string_view text) {
    if (auto st = write(text); !st) return st;
    return write("\n");
  }
  Status flush() {
    if (buffer_.empty()) return {};
    // The buffer is emptied even when the append fails, so a caller must stop at the error and not
    // flush again.
    auto st = file_->append(buffer_);
    buffer_.clear();
    return st;
  }
  fs::WritableFile& file() { return *file_; }

 private:
  std::unique_ptr<fs::WritableFile> file_;
  std::string buffer_;
};

// Syncs, closes and renames the finished temporary over the target, then syncs the folder.
Status replace_with(fs::Filesystem& fs, BufferedWriter& out, const std::string& tmp, const std::string& target) {
  if (auto st = out.flush(); !st) return st;
  return fs::replace_with_temporary(fs, out.file(), tmp, target);
}

// Whether `line` is a message line of the given id.
bool is_message_line_of(std::string_view line, std::string_view id) {
  // Parses the line instead of searching its text, so an id quoted inside some message's content
  // cannot match. Lines that do not parse are simply not a match.
  auto value = records::parse_json(line);
  if (!value || !value->is_object()) return false;
  auto type = value->find("type");
  if (type == value->end() || !type->is_string() || type->get_ref<const std::string&>() != "message") return false;
  auto found = value->find("id");
  return found != value->end() && found->is_string() && found->get_ref<const std::string&>() == id;
}

// The last complete line of a file whose tail (the last `tail.size()` bytes of `size`) is given.
std::optional<std::string_view> last_complete_line(std::string_view tail, std::uint64_t size) {
  // For the tail "a\nb\nc" the last newline is at 3 and the one before at 1, which gives "b"; the
  // unfinished "c" is ignored.
  auto end = tail.rfind('\n');
  if (end == std::string_view::npos) return std::nullopt;
  std::size_t start = 0;
  // With the newline at 0, end - 1 would wrap round and the search would find the same newline
  // again.
  auto before = end == 0 ? std::string_view::npos : tail.rfind('\n', end - 1);
  if (before != std::string_view::npos) {
    start = before + 1;
  } else if (size > kTailBytes) {
    return std::nullopt;  // the line began before the tail
  }
  return tail.substr(start, end - start);
}

}  // namespace

Status write_transcript(const std::string& data_dir, std::string_view session_id, std::string_view created_at,
                        const std::vector<records::MessageRecord>& messages,
                        const std::vector<records::CompactionRecord>& compactions, fs::Filesystem& fs) {
  auto target = session_file_for_write(data_dir, session_id, kTranscriptSuffix, fs);
  if (!target) return std::unexpected(target.error());
  std::string tmp;
  if (auto st = fs::create_dirs(fs, sessions_dir(data_dir)); !st) return st;
  // The lambda gives all early returns one shared cleanup. `tmp` is set only once the temporary
  // exists, and the writer is destroyed before the unlink below.
  auto status = [&]() -> Status {
    auto file = fs::create_temporary(fs, *target);
    if (!file) return std::unexpected(file.error());
    tmp = std::move(file->path);
    BufferedWriter out(std::move(file->file));
    if (auto st = out.write_line(format_header_line(session_id, created_at)); !st) return st;
    for (const auto& m : messages) {
      auto line = format_message_line(m);
      if (!line) return std::unexpected(line.error());
      if (auto st = out.write_line(*line); !st) return st;
    }
    for (const auto& c : compactions) {
      auto line = format_compaction_line(c);
      if (!line) return std::unexpected(line.error());
      if (auto st = out.write_line(*line); !st) return st;
    }
    return replace_with(fs, out, tmp, *target);
  }();
  if (!status && !tmp.empty()) (void)fs.unlink(tmp);
  return status;
}

Result<bool> rewrite_transcript(const std::string& data_dir, std::string_view session_id,
                                const records::MessageRecord& record, fs::Filesystem& fs) {
  auto path = session_file_for_write(data_dir, session_id, kTranscriptSuffix, fs);
  if (!path) return std::unexpected(path.error());
  // Formatted before the transcript is touched, so a record that cannot be encoded changes nothing
  // in it.
  auto new_line = format_message_line(record);
  if (!new_line) return std::unexpected(new_line.error());

  const fs::FileInfo info = fs.stat(*path, false);
  if (!info.exists) return false;

  // Fast path: the message is the last line (a streaming reply saved again and again).
  if (info.size > 0) {
    auto reader = fs.open_read(*path, false);
    if (!reader) return std::unexpected(std::move(reader.error()).context("read " + *path));
    // A file of 100000 bytes is read from offset 34464, and each short read moves the offset on by
    // what arrived.
    const std::uint64_t want = std::min(info.size, kTailBytes);
    std::string tail(want, '\0');
    std::uint64_t got = 0;
    while (got < want) {
      auto n = (*reader)->read_at(tail.data() + got, want - got, info.size - want + got);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      got += *n;
    }
    tail.resize(got);
    auto last = last_complete_line(tail, info.size);
    if (last && base::is_valid_utf8(*last) && !base::trim_ascii(*last).empty()) {
      std::string_view trimmed = base::trim_ascii(*last);
      // Saving the same content again writes nothing.
      if (trimmed == *new_line) return true;
      if (is_message_line_of(trimmed, record.id)) {
        // The older line of this id stays in the file; a later slow pass for the id would replace
        // both.
        if (auto st = append_lines(*path, std::nullopt, std::move(*new_line), fs); !st)
          return std::unexpected(std::move(st.error()).context("append transcript " + *path));
        return true;
      }
    }
  }

  // Slow path: rewrite every line of that id in place.
  evict_cached_index(session_id);
  // The file may vanish after the first stat; that counts as no match, not as an error.
  auto text = fs.read_file(*path, false);
  if (!text) {
    if (!fs.stat(*path, false).exists) return false;
    return std::unexpected(std::move(text.error()).context("read " + *path));
  }
  auto file = fs::create_temporary(fs, *path);
  if (!file) return std::unexpected(file.error());
  const std::string tmp = std::move(file->path);
  BufferedWriter out(std::move(file->file));
  bool changed = false;
  bool matched = false;
  std::string repaired;
  std::string_view rest = *text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    // A CRLF ending is removed here and written back as a bare LF; on its own it does not count as
    // a change.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A line that is not UTF-8 is matched as it reads (see line_text), and kept byte for
    // byte when it is another message's.
    std::string_view trimmed = line_text(base::trim_ascii(line), repaired);
    Status st;
    if (!trimmed.empty() && is_message_line_of(trimmed, record.id)) {
      matched = true;
      if (line != *new_line) changed = true;
      st = out.write_line(*new_line);
    } else {
      st = out.write_line(line);  // blank, damaged and foreign lines stay byte for byte
    }
    if (!st) {
      (void)fs.unlink(tmp);
      return std::unexpected(st.error());
    }
  }
  // No line differs, so the original file stays and the temporary is dropped. The result still
  // tells a message that was already up to date (true) from one that is absent (false).
  if (!changed) {
    (void)out.flush();
    (void)out.file().close();
    (void)fs.unlink(tmp);
    return matched;
  }
  if (auto st = replace_with(fs, out, tmp, *path); !st) {
    (void)fs.unlink(tmp);
    return std::unexpected(st.error());
  }
  return true;
}

}  // namespace host::transcripts
