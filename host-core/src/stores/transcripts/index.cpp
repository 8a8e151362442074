#include "stores/transcripts/index.hpp"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>

#include "core/base/trim.hpp"
#include "core/base/utf8.hpp"
#include "core/records/codec.hpp"
#include "core/records/transcript_identity.hpp"
#include "stores/transcripts/line_facts.hpp"
#include "stores/transcripts/line_scan.hpp"
#include "stores/transcripts/lines.hpp"
#include "stores/transcripts/log.hpp"
#include "stores/transcripts/paths.hpp"

namespace host::transcripts {
namespace {

// An id that JSON writes without escapes can be looked for as a plain substring.
bool needs_no_escape(std::string_view id) {
  for (unsigned char c : id)
    if (c == '"' || c == '\\' || c == 0x7F || c < 0x20) return false;
  return true;
}

Result<std::unique_ptr<fs::ReadableFile>> open_existing(fs::Filesystem& fs, const std::string& path) {
  auto file = fs.open_read(path, false);
  if (!file) return std::unexpected(std::move(file.error()).context("read " + path));
  return file;
}

struct Cache {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<TranscriptIndex>, std::less<>> entries;
};

// The id of the message line at `offset`, or none when the line has no readable id.
Result<std::optional<std::string>> id_at(fs::ReadableFile& file, std::uint64_t offset) {
  auto line = read_line_at(file, offset);
  if (!line) return std::unexpected(line.error());
  std::string_view text = base::trim_ascii(*line);
  if (!base::is_valid_utf8(text)) return std::optional<std::string>();
  auto identity = records::decode_text<records::Identity>(text);
  if (!identity) return std::optional<std::string>();
  return std::optional<std::string>(std::move(identity->id));
}

// The position of the message with that id, confirmed against the file.
Result<std::optional<std::size_t>> position_of(const TranscriptIndex& index, fs::ReadableFile& file,
                                               std::string_view id) {
  std::optional<std::size_t> hit;
  std::optional<Error> failed;
  index.positions.any_of(id_hash(id), [&](std::size_t position) {
    auto found = id_at(file, index.latest_offsets[position]);
    if (!found) failed = std::move(found.error());
    if (failed) return true;
    if (*found == id) hit = position;
    return hit.has_value();
  });
  if (failed) return std::unexpected(std::move(*failed));
  return hit;
}

// Adds the message line that starts at `start`: a new position, or the newest line of one.
Status add_message_line(TranscriptIndex& index, fs::ReadableFile& file, std::string_view text, std::uint64_t start) {
  auto identity = records::decode_text<records::Identity>(text);
  if (identity) {
    auto known = position_of(index, file, identity->id);
    if (!known) return std::unexpected(known.error());
    if (*known) {
      index.latest_offsets[**known] = start;
      return {};
    }
    index.positions.insert(id_hash(identity->id), index.message_offsets.size());
  }
  index.message_offsets.push_back(start);
  index.latest_offsets.push_back(start);
  return {};
}

Cache& cache() {
  static Cache instance;
  return instance;
}

}  // namespace

Result<TranscriptIndex> refresh_transcript_index(const std::string& data_dir, std::string_view session_id,
                                                 TranscriptIndex cached, fs::Filesystem& fs) {
  auto path = checked_session_file(data_dir, session_id, kTranscriptSuffix, fs);
  if (!path) return std::unexpected(path.error());
  const fs::FileInfo info = fs.stat(*path, false);
  if (!info.exists) return TranscriptIndex{};
  const bool same_file = cached.device == info.device && cached.inode == info.inode;
  if (same_file && info.size == cached.covered_length) return cached;
  if (!same_file || info.size < cached.covered_length) cached = TranscriptIndex{};
  cached.device = info.device;
  cached.inode = info.inode;

  auto file = open_existing(fs, *path);
  if (!file) return std::unexpected(file.error());
  auto scanned = scan_line_facts(**file, cached.covered_length, info.size);
  if (!scanned) return std::unexpected(scanned.error());
  // A fresh index of a big file is sized once for lines of a typical length.
  if (cached.message_offsets.empty()) cached.positions.reserve(static_cast<std::size_t>(info.size / 256));
  constexpr std::size_t kAhead = 16;  // slots being loaded while earlier lines are placed
  for (const auto& part : scanned->parts) {
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (i + kAhead < part.size() && part[i + kAhead].kind == LineFacts::known_form_message)
        cached.positions.prefetch(part[i + kAhead].id_hash);
      const LineFacts& f = part[i];
      if (f.kind == LineFacts::compaction) cached.compaction_offsets.push_back(f.offset);
      if (f.kind != LineFacts::message && f.kind != LineFacts::known_form_message) continue;
      // An id not seen before is a new position; a known one, and a line in another form, is
      // decoded and confirmed against the file, as a rewritten message needs.
      if (f.kind == LineFacts::known_form_message && !cached.positions.contains(f.id_hash)) {
        cached.positions.insert(f.id_hash, cached.message_offsets.size());
        cached.message_offsets.push_back(f.offset);
        cached.latest_offsets.push_back(f.offset);
        continue;
      }
      auto line = read_line_at(**file, f.offset);
      if (!line) return std::unexpected(line.error());
      if (auto st = add_message_line(cached, **file, base::trim_ascii_end(*line), f.offset); !st)
        return std::unexpected(st.error());
    }
  }
  cached.covered_length = scanned->covered;
  return cached;
}

Result<WindowLines> read_window_lines(const std::string& data_dir, std::string_view session_id,
                                      const TranscriptIndex& index, std::uint64_t start, bool windowed,
                                      std::uint64_t count, fs::Filesystem& fs) {
  auto path = checked_session_file(data_dir, session_id, kTranscriptSuffix, fs);
  if (!path) return std::unexpected(path.error());
  const auto& messages = index.message_offsets;
  const auto& compactions = index.compaction_offsets;
  const std::uint64_t n = messages.size();
  const std::uint64_t s = std::min(start, n);

  constexpr std::uint64_t kCompaction = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> wanted;  // offset, position (or kCompaction)
  std::uint64_t end = n;
  WindowLines out;
  out.path = *path;
  if (windowed) {
    if (start >= n) return out;
    end = count > n - s ? n : s + count;
    const std::uint64_t first = messages[s];
    const std::uint64_t last = end > s ? messages[end - 1] : first;
    // The newest compaction before the window, and every one inside it.
    auto inside = std::lower_bound(compactions.begin(), compactions.end(), first);
    if (inside != compactions.begin()) wanted.emplace_back(*std::prev(inside), kCompaction);
    for (auto it = inside; it != compactions.end() && *it <= last; ++it) wanted.emplace_back(*it, kCompaction);
  } else {
    for (auto offset : compactions) wanted.emplace_back(offset, kCompaction);
  }
  for (std::uint64_t i = s; i < end; ++i) wanted.emplace_back(index.latest_offsets[i], i);
  std::sort(wanted.begin(), wanted.end());  // one pass forward through the file

  if (wanted.empty()) return out;
  if (!fs.stat(*path, false).exists) return out;
  auto file = open_existing(fs, *path);
  if (!file) return std::unexpected(file.error());
  // Read without the HostState lock, the path may name a newer file than the index's by now.
  if (index.inode != 0) {
    auto opened = (*file)->info();
    if (opened && (opened->device != index.device || opened->inode != index.inode))
      return fail(ErrorCode::conflict, std::string(kTranscriptReplaced));
  }
  // Messages go back in position order, which the newest line of a rewritten one breaks.
  out.messages.resize(end - s);
  LineReader reader(**file);
  std::string line;
  for (const auto& [offset, position] : wanted) {
    const bool is_message = position != kCompaction;
    reader.seek(offset);
    auto more = reader.next(line);
    if (!more) return std::unexpected(more.error());
    if (!*more) continue;
    std::string_view text = base::trim_ascii(line);
    const char* kind = is_message ? "message" : "compaction";
    if (!base::is_valid_utf8(text)) {
      logger()->warn("skipping invalid {} line path={} error=stream did not contain valid UTF-8", kind, *path);
      continue;
    }
    if (is_message) {
      out.messages[position - s].emplace(text);
    } else {
      auto record = records::parse_compaction_record(text);
      if (!record) {
        logger()->warn("skipping invalid compaction line path={} error={}", *path, record.error());
        continue;
      }
      out.compactions.push_back(std::move(*record));
    }
  }
  return out;
}

std::optional<records::MessageRecord> decode_window_message(std::string_view text, const std::string& path) {
  auto record = records::parse_message_record(text);
  if (!record) {
    logger()->warn("skipping invalid message line path={} error={}", path, record.error());
    return std::nullopt;
  }
  return std::move(*record);
}

Result<LoadResult> read_message_window(const std::string& data_dir, std::string_view session_id,
                                       const TranscriptIndex& index, std::uint64_t start, bool windowed,
                                       std::uint64_t count, fs::Filesystem& fs) {
  auto lines = read_window_lines(data_dir, session_id, index, start, windowed, count, fs);
  if (!lines) return std::unexpected(lines.error());
  LoadResult out;
  out.compactions = std::move(lines->compactions);
  out.messages.reserve(lines->messages.size());
  for (auto& text : lines->messages) {
    if (!text) continue;
    if (auto record = decode_window_message(*text, lines->path)) out.messages.push_back(std::move(*record));
  }
  return out;
}

Result<std::optional<records::MessageRecord>> find_tool_call(const std::string& data_dir, std::string_view session_id,
                                                             const TranscriptIndex& index, std::string_view call_id,
                                                             fs::Filesystem& fs) {
  auto path = checked_session_file(data_dir, session_id, kTranscriptSuffix, fs);
  if (!path) return std::unexpected(path.error());
  auto file = open_existing(fs, *path);
  if (!file) return std::unexpected(file.error());
  const bool prefilter = needs_no_escape(call_id);
  for (auto it = index.latest_offsets.rbegin(); it != index.latest_offsets.rend(); ++it) {
    auto line = read_line_at(**file, *it);
    if (!line) return std::unexpected(line.error());
    std::string_view text = base::trim_ascii(*line);
    if (prefilter && text.find(call_id) == std::string_view::npos) continue;
    if (!base::is_valid_utf8(text)) continue;
    auto identity = records::decode_text<records::ToolIdentity>(text);
    if (!identity || identity->role != "tool") continue;
    bool names_call = std::any_of(identity->blocks.begin(), identity->blocks.end(),
                                  [&](const records::CallIdentity& b) { return b.callId && *b.callId == call_id; });
    if (!names_call) continue;
    auto record = records::parse_message_record(text);
    if (!record) return std::unexpected(Error(record.error()));
    return std::optional<records::MessageRecord>(std::move(*record));
  }
  return std::optional<records::MessageRecord>{};
}

Result<std::optional<std::size_t>> find_message(const std::string& data_dir, std::string_view session_id,
                                                const TranscriptIndex& index, std::string_view message_id,
                                                fs::Filesystem& fs) {
  auto path = checked_session_file(data_dir, session_id, kTranscriptSuffix, fs);
  if (!path) return std::unexpected(path.error());
  auto file = open_existing(fs, *path);
  if (!file) return std::unexpected(file.error());
  return position_of(index, **file, message_id);
}

Result<bool> contains_message(const std::string& data_dir, std::string_view session_id, std::string_view message_id,
                              fs::Filesystem& fs) {
  auto path = checked_session_file(data_dir, session_id, kTranscriptSuffix, fs);
  if (!path) return std::unexpected(path.error());
  if (!fs.stat(*path, false).exists) return false;
  auto file = open_existing(fs, *path);
  if (!file) return std::unexpected(file.error());
  const bool prefilter = needs_no_escape(message_id);
  LineReader reader(**file);
  std::string line;
  for (;;) {
    auto more = reader.next(line);
    if (!more) return std::unexpected(more.error());
    if (!*more) return false;
    std::string_view text = base::trim_ascii(line);
    if (!base::is_valid_utf8(text) || classify_line(text) != LineType::Message) continue;
    if (prefilter && text.find(message_id) == std::string_view::npos) continue;
    auto identity = records::decode_text<records::Identity>(text);
    if (identity && identity->id == message_id) return true;
  }
}

Result<IndexHandle> cached_index(const std::string& data_dir, std::string_view session_id, fs::Filesystem& fs) {
  std::shared_ptr<TranscriptIndex> current;
  {
    std::lock_guard lock(cache().mu);
    auto it = cache().entries.find(session_id);
    if (it != cache().entries.end()) current = it->second;
  }
  auto path = checked_session_file(data_dir, session_id, kTranscriptSuffix, fs);
  if (!path) return std::unexpected(path.error());
  if (current) {
    const fs::FileInfo info = fs.stat(*path, false);
    if (info.exists && info.device == current->device && info.inode == current->inode &&
        info.size == current->covered_length)
      return current;
  }
  // The file changed. Taken out of the cache, an index no reader holds is extended in place;
  // one a reader still holds is copied, so that reader's view never changes under it.
  TranscriptIndex base;
  if (current) {
    {
      std::lock_guard lock(cache().mu);
      auto it = cache().entries.find(session_id);
      if (it != cache().entries.end() && it->second == current) cache().entries.erase(it);
    }
    base = current.use_count() == 1 ? std::move(*current) : *current;
    current.reset();
  }
  auto fresh = refresh_transcript_index(data_dir, session_id, std::move(base), fs);
  if (!fresh) return std::unexpected(fresh.error());
  auto handle = std::make_shared<TranscriptIndex>(std::move(*fresh));
  std::lock_guard lock(cache().mu);
  cache().entries.insert_or_assign(std::string(session_id), handle);
  return handle;
}

void evict_cached_index(std::string_view session_id) {
  std::lock_guard lock(cache().mu);
  auto it = cache().entries.find(session_id);
  if (it != cache().entries.end()) cache().entries.erase(it);
}

}  // namespace host::transcripts
