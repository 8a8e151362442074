#include "stores/transcripts/line_facts.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>

#include "core/base/fork_join.hpp"
#include "core/base/trim.hpp"
#include "stores/transcripts/line_scan.hpp"
#include "stores/transcripts/lines.hpp"

namespace host::transcripts {
namespace {

// Below this a stretch is scanned on the caller's thread alone.
constexpr std::uint64_t kPartBytes = 4u << 20;
constexpr unsigned kMaxParts = 4;

LineFacts facts_of(std::string_view line, std::uint64_t offset) {
  LineFacts f;
  f.offset = offset;
  std::string repaired;
  std::string_view text = line_text(base::trim_ascii_end(line), repaired);
  const auto type = quick_line_type(text);
  if (type == LineType::Compaction) f.kind = LineFacts::compaction;
  if (type != LineType::Message) return f;
  f.kind = LineFacts::message;
  if (auto id = leading_message_id(text)) {
    f.kind = LineFacts::known_form_message;
    f.id_hash = id_hash(*id);
  }
  return f;
}

// The first line start at or after `at`, or none before the end of the file.
Result<std::optional<std::uint64_t>> line_start_from(fs::ReadableFile& file, std::uint64_t at) {
  char buf[4096];
  for (std::uint64_t pos = at - 1;;) {  // the byte before `at` may end a line already
    auto got = file.read_at(buf, sizeof buf, pos);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) return std::optional<std::uint64_t>();
    if (const void* nl = std::memchr(buf, '\n', *got))
      return std::optional<std::uint64_t>(pos + static_cast<std::uint64_t>(static_cast<const char*>(nl) - buf) + 1);
    pos += *got;
  }
}

Result<std::uint64_t> scan_part(fs::ReadableFile& file, std::uint64_t from, std::uint64_t until,
                                std::vector<LineFacts>& out) {
  return scan_complete_lines(file, from, until, [&](std::span<const ScannedLine> lines) -> Status {
    for (const auto& line : lines) out.push_back(facts_of(line.text, line.offset));
    return {};
  });
}

}  // namespace

std::uint64_t id_hash(std::string_view id) { return std::hash<std::string_view>{}(id); }

Result<ScannedFacts> scan_line_facts(fs::ReadableFile& file, std::uint64_t from, std::uint64_t size) {
  const std::uint64_t span = size > from ? size - from : 0;
  const unsigned want = static_cast<unsigned>(std::min<std::uint64_t>(span / kPartBytes + 1, kMaxParts));
  const unsigned parts = std::max(1u, std::min(want, std::thread::hardware_concurrency()));
  // Part k starts at the first line start behind its share of the bytes; the last part runs on
  // to the end of the file, however far it has grown.
  std::vector<std::uint64_t> starts{from};
  for (unsigned k = 1; k < parts; ++k) {
    auto start = line_start_from(file, from + span / parts * k);
    if (!start) return std::unexpected(start.error());
    if (!*start || **start <= starts.back()) break;
    starts.push_back(**start);
  }
  ScannedFacts out;
  out.parts.resize(starts.size());
  std::vector<Result<std::uint64_t>> ends(starts.size(), std::uint64_t{0});
  base::run_parts(static_cast<unsigned>(starts.size()), [&](unsigned k) {
    const std::uint64_t until = k + 1 < starts.size() ? starts[k + 1] : kScanToEnd;
    ends[k] = scan_part(file, starts[k], until, out.parts[k]);
  });
  for (auto& end : ends)
    if (!end) return std::unexpected(end.error());
  out.covered = *ends.back();
  return out;
}

}  // namespace host::transcripts
