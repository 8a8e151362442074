/*
 * Finds the newest message of a transcript by reading backwards in growing windows, so a long file
 * is read whole only when its last line demands it. Each round reads its window afresh from the
 * end, looks for two newlines that enclose a line, then classifies and decodes that line.
 */
#include "core/base/trim.hpp"
#include "stores/transcripts/lines.hpp"
#include "stores/transcripts/paths.hpp"
#include "stores/transcripts/transcript.hpp"

namespace host::transcripts {
namespace {

// Windows grow eightfold, 4096, 32768, 262144, and are capped at the file size.
constexpr std::uint64_t kFirstTail = 4096;

}  // namespace

Result<std::optional<records::MessageRecord>> read_last_message(const std::string& data_dir,
                                                                std::string_view session_id, fs::Filesystem& fs) {
  using Out = std::optional<records::MessageRecord>;
  auto path = checked_session_file(data_dir, session_id, kTranscriptSuffix, fs);
  if (!path) return std::unexpected(path.error());
  const fs::FileInfo info = fs.stat(*path, false);
  if (!info.exists || info.size == 0) return Out{};
  auto file = fs.open_read(*path, false);
  if (!file) return std::unexpected(std::move(file.error()).context("read " + *path));
  // Tails of growing size until one holds the whole last complete line.
  for (std::uint64_t want = std::min(info.size, kFirstTail);; want = std::min(info.size, want * 8)) {
    std::string tail(want, '\0');
    std::uint64_t got = 0;
    while (got < want) {
      auto n = (*file)->read_at(tail.data() + got, want - got, info.size - want + got);
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      got += *n;
    }
    tail.resize(got);
    const auto end = tail.rfind('\n');
    const auto before = end == std::string::npos || end == 0 ? std::string::npos : tail.rfind('\n', end - 1);
    const bool whole = want == info.size;
    // Without an earlier newline the line may start before the window. The loop ends because the
    // window at last covers the file, where offset 0 is a valid start.
    if ((end == std::string::npos || before == std::string::npos) && !whole) continue;
    if (end == std::string::npos) return Out{};  // no complete line at all
    const std::size_t start = before == std::string::npos ? 0 : before + 1;
    std::string repaired;
    std::string_view line = line_text(base::trim_ascii(std::string_view(tail).substr(start, end - start)), repaired);
    // A compaction or header line at the end gives none; earlier messages are not searched.
    if (classify_line(line) != LineType::Message) return Out{};
    auto record = records::parse_message_record(line);
    if (!record) return Out{};
    return Out(std::move(*record));
  }
}

}  // namespace host::transcripts
