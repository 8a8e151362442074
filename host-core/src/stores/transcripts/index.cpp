#include "stores/transcripts/index.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <limits>
#include <map>
#include <mutex>
#include <set>

#include "core/base/trim.hpp"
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

// A session's index and, while the session is among the last few read, its file held open.
struct Entry {
  std::shared_ptr<TranscriptIndex> index;
  std::shared_ptr<fs::ReadableFile> file;
  std::uint64_t lineage = 0;
};

// Files held open at once: a shell reads a handful of sessions, never thousands.
constexpr std::size_t kHeldFiles = 16;

struct Cache {
  std::mutex mu;
  std::map<std::string, Entry, std::less<>> entries;
  std::deque<std::string> held;  // sessions whose file is held, oldest first
  std::uint64_t lineages = 0;    // the last lineage given out
  // Sessions whose index one reader is building; the others wait for it rather than each
  // building a copy of their own.
  std::set<std::string, std::less<>> building;
  std::condition_variable built;
  std::uint64_t builds = 0;
};

// The id of the message line at `offset`, or none when the line has no readable id.
Result<std::optional<std::string>> id_at(fs::ReadableFile& file, std::uint64_t offset) {
  auto line = read_line_at(file, offset);
  if (!line) return std::unexpected(line.error());
  std::string repaired;
  std::string_view text = line_text(base::trim_ascii(*line), repaired);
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

std::uint64_t new_lineage() {
  std::lock_guard lock(cache().mu);
  return ++cache().lineages;
}

Entry cached_entry(std::string_view session_id) {
  std::lock_guard lock(cache().mu);
  auto it = cache().entries.find(session_id);
  return it != cache().entries.end() ? it->second : Entry{};
}

// Stores the session's entry; a held file beyond the last kHeldFiles is let go.
void store_entry(std::string_view session_id, Entry entry) {
  Cache& c = cache();
  std::lock_guard lock(c.mu);
  const bool holds = entry.file != nullptr;
  c.entries.insert_or_assign(std::string(session_id), std::move(entry));
  if (!holds) return;
  std::erase(c.held, session_id);
  c.held.emplace_back(session_id);
  while (c.held.size() > kHeldFiles) {
    if (auto it = c.entries.find(c.held.front()); it != c.entries.end()) it->second.file.reset();
    c.held.pop_front();
  }
}

// The transcript's path and what lstat tells of it, once no link stands on the way.
struct Looked {
  std::string path;
  fs::FileInfo info;
};
Result<Looked> look(const std::string& data_dir, std::string_view session_id, fs::Filesystem& fs) {
  auto path = session_file_path(data_dir, session_id, kTranscriptSuffix);
  if (!path) return std::unexpected(path.error());
  std::string relative = "sessions/";
  relative += session_id;
  relative += kTranscriptSuffix;
  auto info = fs::lstat_without_links(fs, data_dir, relative);
  if (!info) return std::unexpected(info.error());
  return Looked{std::move(*path), *info};
}

// The indexed file opened, or null when the path names another file by now.
std::shared_ptr<fs::ReadableFile> open_indexed(fs::Filesystem& fs, const std::string& path,
                                               const TranscriptIndex& index) {
  if (index.inode == 0) return nullptr;
  auto file = fs.open_read(path, false);
  if (!file) return nullptr;
  auto info = (*file)->info();
  if (!info || info->device != index.device || info->inode != index.inode) return nullptr;
  return std::shared_ptr<fs::ReadableFile>(std::move(*file));
}

// The index covers the whole file as it stands: the same file, no longer and no shorter.
bool matches(const TranscriptIndex& index, const fs::FileInfo& info) {
  return info.exists && info.device == index.device && info.inode == index.inode && info.size == index.covered_length;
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
      std::string repaired;
      if (auto st = add_message_line(cached, **file, line_text(base::trim_ascii_end(*line), repaired), f.offset); !st)
        return std::unexpected(st.error());
    }
  }
  cached.covered_length = scanned->covered;
  return cached;
}

namespace {

// The window's lines from the file that `open` gives once it is known a line is wanted: a
// ReadableFile*, null when there is no file, or a failure.
template <typename Open>
Result<WindowLines> read_window(const std::string& path, const TranscriptIndex& index, std::uint64_t lineage,
                                std::uint64_t start, bool windowed, std::uint64_t count, const HeldLine* held,
                                Open&& open) {
  const auto& messages = index.message_offsets;
  const auto& compactions = index.compaction_offsets;
  const std::uint64_t n = messages.size();
  const std::uint64_t s = std::min(start, n);

  constexpr std::uint64_t kCompaction = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::pair<std::uint64_t, std::uint64_t>> wanted;  // offset, position (or kCompaction)
  std::uint64_t end = n;
  WindowLines out;
  out.path = path;
  out.lineage = lineage;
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
  out.offsets.assign(index.latest_offsets.begin() + static_cast<std::ptrdiff_t>(s),
                     index.latest_offsets.begin() + static_cast<std::ptrdiff_t>(end));
  for (std::uint64_t i = s; i < end; ++i) {
    const std::uint64_t offset = index.latest_offsets[i];
    if (!held || !(*held)(lineage, offset)) wanted.emplace_back(offset, i);
  }
  std::sort(wanted.begin(), wanted.end());  // one pass forward through the file

  // Messages go back in position order, which the newest line of a rewritten one breaks.
  out.messages.resize(end - s);
  if (wanted.empty()) return out;
  Result<fs::ReadableFile*> file = open();
  if (!file) return std::unexpected(file.error());
  if (!*file) {
    out.messages.clear();
    out.offsets.clear();
    return out;
  }
  LineReader reader(**file);
  std::string line;
  std::string repaired;
  for (const auto& [offset, position] : wanted) {
    const bool is_message = position != kCompaction;
    reader.seek(offset);
    auto more = reader.next(line);
    if (!more) return std::unexpected(more.error());
    if (!*more) continue;
    std::string_view text = line_text(base::trim_ascii(line), repaired);
    if (!repaired.empty())
      logger()->warn("reading a transcript line that is not UTF-8 with replacement characters path={}", path);
    if (is_message) {
      out.messages[position - s].emplace(text);
    } else {
      auto record = records::parse_compaction_record(text);
      if (!record) {
        logger()->warn("skipping invalid compaction line path={} error={}", path, record.error());
        continue;
      }
      out.compactions.push_back(std::move(*record));
    }
  }
  return out;
}

}  // namespace

Result<WindowLines> read_window_lines(const std::string& data_dir, std::string_view session_id,
                                      const TranscriptIndex& index, std::uint64_t start, bool windowed,
                                      std::uint64_t count, fs::Filesystem& fs) {
  auto path = checked_session_file(data_dir, session_id, kTranscriptSuffix, fs);
  if (!path) return std::unexpected(path.error());
  std::unique_ptr<fs::ReadableFile> opened;
  return read_window(*path, index, 0, start, windowed, count, nullptr, [&]() -> Result<fs::ReadableFile*> {
    if (!fs.stat(*path, false).exists) return nullptr;
    auto file = open_existing(fs, *path);
    if (!file) return std::unexpected(file.error());
    // Read without the HostState lock, the path may name a newer file than the index's by now.
    if (index.inode != 0) {
      auto info = (*file)->info();
      if (info && (info->device != index.device || info->inode != index.inode))
        return fail(ErrorCode::conflict, std::string(kTranscriptReplaced));
    }
    opened = std::move(*file);
    return opened.get();
  });
}

Result<WindowLines> read_window_lines(const CachedTranscript& transcript, std::string_view session_id,
                                      const std::string& data_dir, std::uint64_t start, bool windowed,
                                      std::uint64_t count, fs::Filesystem& fs, const HeldLine* held) {
  if (!transcript.file) return read_window_lines(data_dir, session_id, *transcript.index, start, windowed, count, fs);
  // The held file is the indexed one: the path may name a newer file by now, but the
  // index and the bytes read agree.
  return read_window(transcript.path, *transcript.index, transcript.lineage, start, windowed, count, held,
                     [&]() -> Result<fs::ReadableFile*> { return transcript.file.get(); });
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
    std::string repaired;
    std::string_view text = line_text(base::trim_ascii(*line), repaired);
    if (prefilter && text.find(call_id) == std::string_view::npos) continue;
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
  std::string repaired;
  for (;;) {
    auto more = reader.next(line);
    if (!more) return std::unexpected(more.error());
    if (!*more) return false;
    std::string_view text = line_text(base::trim_ascii(line), repaired);
    if (classify_line(text) != LineType::Message) continue;
    if (prefilter && text.find(message_id) == std::string_view::npos) continue;
    auto identity = records::decode_text<records::Identity>(text);
    if (identity && identity->id == message_id) return true;
  }
}

Result<std::optional<CachedTranscript>> warm_cached_transcript(const std::string& data_dir,
                                                               std::string_view session_id, fs::Filesystem& fs) {
  using Out = std::optional<CachedTranscript>;
  Entry current = cached_entry(session_id);
  if (!current.index) return Out();
  auto looked = look(data_dir, session_id, fs);
  if (!looked) return std::unexpected(looked.error());
  if (!matches(*current.index, looked->info)) return Out();
  if (!current.file) {
    current.file = open_indexed(fs, looked->path, *current.index);
    if (current.file) store_entry(session_id, current);
  }
  return Out(CachedTranscript{std::move(current.index), std::move(current.file), std::move(looked->path),
                              current.lineage});
}

std::uint64_t window_bytes_bound(const TranscriptIndex& index, std::uint64_t start, std::uint64_t count) {
  const auto& messages = index.message_offsets;
  const auto& compactions = index.compaction_offsets;
  const std::uint64_t n = messages.size();
  if (start >= n) return 0;
  const std::uint64_t end = count > n - start ? n : start + count;
  // Where the line at `offset` ends at the latest.
  auto next_start = [&](std::uint64_t offset) {
    std::uint64_t next = index.covered_length;
    if (auto m = std::upper_bound(messages.begin(), messages.end(), offset); m != messages.end()) next = std::min(next, *m);
    if (auto c = std::upper_bound(compactions.begin(), compactions.end(), offset); c != compactions.end())
      next = std::min(next, *c);
    return next > offset ? next - offset : 0;
  };
  std::uint64_t total = 0;
  for (std::uint64_t i = start; i < end; ++i) {
    const std::uint64_t offset = index.latest_offsets[i];
    if (offset != messages[i] || !compactions.empty()) {
      total += next_start(offset);
      continue;
    }
    // A message never rewritten runs at most to the next message's first line.
    const std::uint64_t next = i + 1 < n ? std::min(messages[i + 1], index.covered_length) : index.covered_length;
    total += next > offset ? next - offset : 0;
  }
  // The compaction before the window and those inside it.
  auto inside = std::lower_bound(compactions.begin(), compactions.end(), messages[start]);
  if (inside != compactions.begin()) total += next_start(*std::prev(inside));
  for (auto it = inside; it != compactions.end() && *it <= messages[end - 1]; ++it) total += next_start(*it);
  return total;
}

namespace {

// The right to build one session's index, released (and the waiters woken) when dropped.
class BuildTurn {
 public:
  explicit BuildTurn(std::string_view session_id) : session_id_(session_id) {}
  BuildTurn(const BuildTurn&) = delete;
  BuildTurn& operator=(const BuildTurn&) = delete;
  ~BuildTurn() {
    Cache& c = cache();
    {
      std::lock_guard lock(c.mu);
      if (auto it = c.building.find(session_id_); it != c.building.end()) c.building.erase(it);
    }
    c.built.notify_all();
  }

 private:
  std::string_view session_id_;
};

// True when this reader builds; false once another reader's build ended (look again).
bool take_build_turn(std::string_view session_id) {
  Cache& c = cache();
  std::unique_lock lock(c.mu);
  if (!c.building.contains(session_id)) {
    c.building.emplace(session_id);
    ++c.builds;
    return true;
  }
  c.built.wait(lock, [&] { return !c.building.contains(session_id); });
  return false;
}

}  // namespace

std::uint64_t cached_index_builds() {
  std::lock_guard lock(cache().mu);
  return cache().builds;
}

Result<CachedTranscript> cached_transcript(const std::string& data_dir, std::string_view session_id,
                                           fs::Filesystem& fs) {
  // Readers that find the index stale at once share one build: each building its own would
  // read the whole file and hold a whole index apiece.
  for (;;) {
    auto warm = warm_cached_transcript(data_dir, session_id, fs);
    if (!warm) return std::unexpected(warm.error());
    if (*warm) return std::move(**warm);
    if (take_build_turn(session_id)) break;
  }
  BuildTurn turn(session_id);
  // The file changed. Taken out of the cache, an index no reader holds is extended in place;
  // one a reader still holds is copied, so that reader's view never changes under it.
  Entry current = cached_entry(session_id);
  TranscriptIndex base;
  if (current.index) {
    {
      std::lock_guard lock(cache().mu);
      auto it = cache().entries.find(session_id);
      if (it != cache().entries.end() && it->second.index == current.index) cache().entries.erase(it);
    }
    current.file.reset();
    base = current.index.use_count() == 1 ? std::move(*current.index) : *current.index;
    current.index.reset();
  }
  const std::uint64_t device = base.device, inode = base.inode, covered = base.covered_length;
  auto fresh = refresh_transcript_index(data_dir, session_id, std::move(base), fs);
  if (!fresh) return std::unexpected(fresh.error());
  // Grown by appends, the index keeps its lineage; rebuilt, it starts one.
  const bool grown = current.lineage != 0 && inode != 0 && fresh->device == device && fresh->inode == inode &&
                     fresh->covered_length >= covered;
  auto handle = std::make_shared<TranscriptIndex>(std::move(*fresh));
  auto path = session_file_path(data_dir, session_id, kTranscriptSuffix);
  if (!path) return std::unexpected(path.error());
  auto file = open_indexed(fs, *path, *handle);
  const std::uint64_t lineage = grown ? current.lineage : new_lineage();
  store_entry(session_id, Entry{handle, file, lineage});
  return CachedTranscript{std::move(handle), std::move(file), std::move(*path), lineage};
}

Result<IndexHandle> cached_index(const std::string& data_dir, std::string_view session_id, fs::Filesystem& fs) {
  auto cached = cached_transcript(data_dir, session_id, fs);
  if (!cached) return std::unexpected(cached.error());
  return std::move(cached->index);
}

void evict_cached_index(std::string_view session_id) {
  std::lock_guard lock(cache().mu);
  auto it = cache().entries.find(session_id);
  if (it != cache().entries.end()) cache().entries.erase(it);
  std::erase(cache().held, session_id);
}

}  // namespace host::transcripts
