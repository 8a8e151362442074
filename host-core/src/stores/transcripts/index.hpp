#pragma once
// The offset index of a transcript and the readers that seek through it, so a page or one
// message is read without parsing the whole file.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/transcript.hpp"
#include "stores/transcripts/position_table.hpp"
#include "stores/transcripts/transcript.hpp"

namespace host::transcripts {

// Positions count messages, not lines: a message written again (a streaming reply finished,
// a replayed append) keeps the position of its first line and is read from its newest one.
struct TranscriptIndex {
  std::vector<std::uint64_t> message_offsets;  // first line of each message, in file order
  std::vector<std::uint64_t> latest_offsets;   // newest line of each message
  std::vector<std::uint64_t> compaction_offsets;
  // Positions by a hash of the message id; a hit is confirmed by reading the line's id.
  PositionTable positions;
  std::uint64_t covered_length = 0;  // always just behind a complete line
  // The file the offsets belong to; a different one (replaced by a rename) is indexed anew.
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const TranscriptIndex&, const TranscriptIndex&) = default;
};

// Brings `cached` up to date with the file: unchanged, extended by the appended complete
// lines, or rebuilt when the file shrank or is another file.
Result<TranscriptIndex> refresh_transcript_index(const std::string& data_dir, std::string_view session_id,
                                                 TranscriptIndex cached, fs::Filesystem& fs = fs::real());

// The failure of a window read whose index belongs to a file since replaced by a rename:
// the caller takes the index anew and reads again.
inline constexpr std::string_view kTranscriptReplaced = "transcript was replaced while it was read";

// Messages at positions [start, start+count) (all from start when not windowed), each in its
// newest form and in position order, and the compactions that bear on them.
Result<LoadResult> read_message_window(const std::string& data_dir, std::string_view session_id,
                                       const TranscriptIndex& index, std::uint64_t start, bool windowed,
                                       std::uint64_t count, fs::Filesystem& fs = fs::real());

// The same window as its lines: each position's newest line, trimmed, as text (see line_text;
// none where the file ended first or the caller holds it already), and the compactions
// decoded.
struct WindowLines {
  std::vector<std::optional<std::string>> messages;  // one per position of the window
  std::vector<std::uint64_t> offsets;                // where each position's line starts
  std::vector<records::CompactionRecord> compactions;
  std::string path;  // the file read, for warnings about its lines
  // The lineage of the index the window was placed on (see CachedTranscript); 0 for none.
  std::uint64_t lineage = 0;
};

// Lines a caller already holds, told by the lineage of the index and a line's offset: they
// are not read and their positions stay empty.
using HeldLine = std::function<bool(std::uint64_t lineage, std::uint64_t offset)>;

Result<WindowLines> read_window_lines(const std::string& data_dir, std::string_view session_id,
                                      const TranscriptIndex& index, std::uint64_t start, bool windowed,
                                      std::uint64_t count, fs::Filesystem& fs = fs::real());

// A message line of a window decoded; none, with a warning, when it is no valid record.
std::optional<records::MessageRecord> decode_window_message(std::string_view text, const std::string& path);

// The newest tool message that answers the call, or none.
Result<std::optional<records::MessageRecord>> find_tool_call(const std::string& data_dir, std::string_view session_id,
                                                             const TranscriptIndex& index, std::string_view call_id,
                                                             fs::Filesystem& fs = fs::real());

// Position of that message in the index, or none.
Result<std::optional<std::size_t>> find_message(const std::string& data_dir, std::string_view session_id,
                                                const TranscriptIndex& index, std::string_view message_id,
                                                fs::Filesystem& fs = fs::real());

// Whether the transcript holds a message line with that id (read from the start).
Result<bool> contains_message(const std::string& data_dir, std::string_view session_id, std::string_view message_id,
                              fs::Filesystem& fs = fs::real());

// A cached index shared by its readers; an index is never changed once handed out.
using IndexHandle = std::shared_ptr<const TranscriptIndex>;

// The process-wide cache of indexes, one per session. Its lock is held only to take or
// store a handle, never across file work; an unchanged file costs one stat and no copy.
Result<IndexHandle> cached_index(const std::string& data_dir, std::string_view session_id,
                                 fs::Filesystem& fs = fs::real());
void evict_cached_index(std::string_view session_id);
// How many times the cache has built or extended an index since the process began.
std::uint64_t cached_index_builds();

// A cached index with its file, held open while the session is among the last few read, so
// a read of a warm transcript opens nothing.
struct CachedTranscript {
  IndexHandle index;
  std::shared_ptr<fs::ReadableFile> file;  // the indexed file; null when none is held
  std::string path;
  // Two indexes of one lineage (never 0) index the same bytes at the offsets both cover: the
  // later one only grew with appends. An index built afresh, or after an eviction, starts a
  // lineage of its own.
  std::uint64_t lineage = 0;
};

// cached_index with the held file.
Result<CachedTranscript> cached_transcript(const std::string& data_dir, std::string_view session_id,
                                           fs::Filesystem& fs = fs::real());

// The cached index when it still matches the file (the same file, no longer and no shorter),
// told by one look at the path without reading the file; none when there is no such index.
Result<std::optional<CachedTranscript>> warm_cached_transcript(const std::string& data_dir,
                                                               std::string_view session_id,
                                                               fs::Filesystem& fs = fs::real());

// read_window_lines through the held file; by the path when none is held. Lines `held`
// names are not read.
Result<WindowLines> read_window_lines(const CachedTranscript& transcript, std::string_view session_id,
                                      const std::string& data_dir, std::uint64_t start, bool windowed,
                                      std::uint64_t count, fs::Filesystem& fs = fs::real(),
                                      const HeldLine* held = nullptr);

// At least as many bytes as read_window_lines reads for the window [start, start+count):
// each line is taken to run to the next line start the index knows.
std::uint64_t window_bytes_bound(const TranscriptIndex& index, std::uint64_t start, std::uint64_t count);

}  // namespace host::transcripts
