#include "tools/search/in_process.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base/utf8.hpp"
#include "core/fs/descriptor_table.hpp"
#include "core/logging/stage_times.hpp"
#include "core/fs/under_root.hpp"
#include "tools/denylist/denylist.hpp"
#include "tools/search/leading_files.hpp"
#include "tools/walk/walk.hpp"
#include "tools/walk/walk_workspace.hpp"

namespace host::tools {
namespace {

// A link inside the tree could otherwise hand files from ~/.ssh or /etc to the model: only a
// target inside one of the roots is searched, opened beneath that root.
std::optional<fs::Beneath> link_target_at(fs::Filesystem& fs, const std::string& link,
                                          const std::vector<std::string>& roots) {
  auto target = fs.canonical(link);
  if (!target || is_denied_path(*target)) return std::nullopt;
  for (const auto& root : roots) {
    if (fs::is_under_root(*target, root)) return fs::beneath(root, *target);
  }
  return std::nullopt;
}

// How much of a file a search takes: past that no line of it can reach the answer.
struct MatchLimits {
  std::uint64_t lines = UINT64_MAX;  // matching lines, then the file is done
  std::size_t bytes = SIZE_MAX;      // kept text plus overhead past this, then the file is done
  bool keep_text = true;             // else the lines are only counted
};

// What a search took from one file.
struct FileMatches {
  std::vector<GrepLine> lines;  // kept ones only
  std::uint64_t matched = 0;    // matching lines read
  std::uint64_t cut = 0;        // of them, those cut
};

// Applies the pattern to one line at a time, as the searcher keeps it, and numbers them.
class LineMatcher {
 public:
  LineMatcher(const Regex& regex, const MatchLimits& limits, FileMatches& out, Undecided* undecided)
      : regex_(regex), limits_(limits), out_(out), undecided_(undecided) {}

  // Returns false once no further line is wanted.
  bool line(std::string_view bytes, bool cut) {
    ++number_;
    if (bytes.ends_with('\r')) bytes.remove_suffix(1);
    std::string decoded;
    if (!base::is_valid_utf8(bytes)) {
      decoded = base::path_text(bytes);
      bytes = decoded;
    }
    // Only the kept characters are searched.
    std::string_view kept = bytes.size() <= kGrepLineChars ? bytes : bytes.substr(0, base::prefix_bytes(bytes, kGrepLineChars));
    const SearchOutcome outcome = regex_.search(kept);
    if (outcome == SearchOutcome::limit && undecided_) undecided_->lines.fetch_add(1, std::memory_order_relaxed);
    if (outcome != SearchOutcome::match) return true;
    cut = cut || kept.size() < bytes.size();
    ++out_.matched;
    out_.cut += cut ? 1 : 0;
    if (limits_.keep_text) {
      out_.lines.push_back(GrepLine{number_, std::string(kept), cut});
      bytes_ += kept.size() + kGrepMatchOverhead;
    }
    return out_.matched < limits_.lines && bytes_ <= limits_.bytes;
  }

  // Lines that cannot match.
  void skip(std::size_t lines) { number_ += lines; }

 private:
  const Regex& regex_;
  const MatchLimits& limits_;
  FileMatches& out_;
  Undecided* undecided_;
  std::uint64_t number_ = 0;
  std::size_t bytes_ = 0;
};

// Line feeds, sixteen bytes at a time: counting them is most of the work on a file
// that does not match.
std::size_t count_lines(std::string_view text) {
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t count = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i nl = _mm_set1_epi8('\n');
  while (i + 16 <= n) {
    // Each byte lane counts down by one per line feed; 255 blocks cannot wrap it.
    __m128i lanes = _mm_setzero_si128();
    const std::size_t blocks = std::min<std::size_t>((n - i) / 16, 255);
    for (std::size_t b = 0; b < blocks; ++b, i += 16) {
      const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(block, nl));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; i < n; ++i) count += p[i] == '\n';
  return count;
}

// Whole lines, each ended by LF and shorter than a read; `last`: the file holds nothing after
// them, so the lines after the last candidate need no count. Returns false once no further
// line is wanted.
bool match_lines(LineMatcher& matcher, const GrepPattern& pattern, std::string_view lines, bool last) {
  std::size_t pos = 0;
  // The filter's bytes, else one scan of the pattern, pass over every line before the next
  // candidate; the candidate's own line decides.
  const LineFilter* filter = pattern.filter();
  const Regex* scan = filter ? nullptr : pattern.scan();
  if (scan && !base::is_valid_utf8(lines)) scan = nullptr;  // the per-line test decodes
  while (pos < lines.size()) {
    std::size_t start = pos;
    std::optional<std::size_t> candidate;  // a byte of the next line to test
    if (filter) {
      candidate = filter->find(lines, pos);
    } else if (scan) {
      candidate = scan->find_in_valid(lines, pos);
      if (!candidate) scan = nullptr;  // a limit was hit: the lines decide one by one
    }
    if (candidate && *candidate >= lines.size()) {
      if (!last) matcher.skip(count_lines(lines.substr(pos)));
      return true;
    }
    if (candidate) {
      const std::size_t before = *candidate > pos ? lines.rfind('\n', *candidate - 1) : std::string_view::npos;
      start = before == std::string_view::npos || before < pos ? pos : before + 1;
      matcher.skip(count_lines(lines.substr(pos, start - pos)));
    }
    const std::size_t end = lines.find('\n', start);
    if (!matcher.line(lines.substr(start, end - start), false)) return false;
    pos = end + 1;
  }
  return true;
}

// The file's matching lines up to the limits. Nothing for a file with other names (one may be
// denied) or a binary one. A stop ends the file where the read got to.
FileMatches read_matches(fs::OpenedFile& opened, const GrepPattern& pattern, const MatchLimits& limits,
                         Undecided* undecided, const std::stop_token& stop) {
  FileMatches found;
  const fs::FileInfo& info = opened.info;
  fs::ReadableFile& file = *opened.file;
  if (is_multiply_linked(info.is_file, info.links)) return found;
  // Once the size it had when opened is read, the file counts as read: most files fit one
  // read, and the read that would only say so is left out. A size of 0 says nothing.
  const std::uint64_t size = info.size;
  std::uint64_t read_so_far = 0;
  LineMatcher matcher(pattern.line(), limits, found, undecided);
  // One buffer per thread, not one per file.
  thread_local std::string buf(kGrepReadBuffer, '\0');
  std::string carry;  // the start of a line that began in an earlier read
  bool cut = false;   // that line went past kGrepLineBytes
  bool first_read = true;
  bool more = true;
  while (more) {
    if (!first_read && stop.stop_requested()) return found;
    auto got = file.read(buf.data(), buf.size());
    // A read error ends the file as if it ended there.
    const std::size_t n = got ? *got : 0;
    read_so_far += n;
    if (first_read) {
      first_read = false;
      if (grep_looks_binary(std::string_view(buf.data(), std::min(n, kGrepBinaryProbe)))) return found;
    }
    if (n == 0) break;
    std::string_view chunk(buf.data(), n);
    if (!carry.empty() || cut) {
      const std::size_t nl = chunk.find('\n');
      std::string_view piece = chunk.substr(0, nl);
      const std::size_t room = kGrepLineBytes - carry.size();
      if (piece.size() > room) cut = true;
      carry.append(piece.substr(0, std::min(room, piece.size())));
      if (nl == std::string_view::npos) continue;
      more = matcher.line(carry, cut);
      carry.clear();
      cut = false;
      chunk.remove_prefix(nl + 1);
    }
    if (!more) break;
    const std::size_t last = chunk.rfind('\n');
    if (last != std::string_view::npos) {
      const bool ends_file = size > 0 && read_so_far >= size && last + 1 == chunk.size();
      more = match_lines(matcher, pattern, chunk.substr(0, last + 1), ends_file);
      chunk.remove_prefix(last + 1);
    }
    carry.assign(chunk);  // shorter than a read, so never past kGrepLineBytes
    if (size > 0 && read_so_far >= size) break;
  }
  if (more && (!carry.empty() || cut)) matcher.line(carry, cut);
  return found;
}

// The most of each file an answer of these limits can use. In content mode the line that
// stops the answer is the one past headLimit, or the one that takes it past the byte budget.
MatchLimits limits_for(GrepMode mode, std::size_t head_limit) {
  switch (mode) {
    case GrepMode::content:
      return MatchLimits{head_limit + 1, kGrepResultBudget, true};
    case GrepMode::files_with_matches:
      return MatchLimits{1, SIZE_MAX, false};
    case GrepMode::count:
      break;
  }
  return MatchLimits{UINT64_MAX, SIZE_MAX, false};
}

// The files the walk takes, in its order, waiting for the searching threads. They are handed
// over a few at a time: most files are small, and waking a thread for each one cost the walk
// more than the search. The batches grow with the walk: a small tree still spreads over the
// threads, and on many cores a large one no longer waits on the walk's thread waking them
// (20,000 files in batches of 16 took it a third of the search).
class FileQueue {
 public:
  static constexpr std::size_t kFirstBatch = 16;
  static constexpr std::size_t kLargestBatch = 128;

  void push(WalkedFile file) {
    pending_.push_back(std::move(file));
    if (pending_.size() >= std::clamp(++pushed_ / 32, kFirstBatch, kLargestBatch)) flush();
  }
  void close() {
    flush();
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    wake_.notify_all();
  }
  // Empty once closed and drained.
  std::vector<WalkedFile> pop() {
    std::unique_lock lock(mu_);
    wake_.wait(lock, [&] { return closed_ || !batches_.empty(); });
    if (batches_.empty()) return {};
    std::vector<WalkedFile> batch = std::move(batches_.front());
    batches_.pop_front();
    return batch;
  }

 private:
  void flush() {
    if (pending_.empty()) return;
    {
      std::lock_guard lock(mu_);
      batches_.push_back(std::move(pending_));
    }
    pending_ = {};
    wake_.notify_one();
  }

  std::vector<WalkedFile> pending_;  // the walk's thread only
  std::size_t pushed_ = 0;           // the walk's thread only
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::vector<WalkedFile>> batches_;
  bool closed_ = false;
};

}  // namespace

bool grep_looks_binary(std::string_view first_bytes) {
  const char* p = first_bytes.data();
  const std::size_t n = first_bytes.size();
  if (std::memchr(p, 0, n) != nullptr) return true;
  auto is_control = [](unsigned char c) { return c < 32 && (c < 9 || c > 13); };
  std::size_t control = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: those at most 31, less those from 9 to 13.
  const __m128i low = _mm_set1_epi8(31);
  const __m128i tab = _mm_set1_epi8(9);
  const __m128i span = _mm_set1_epi8(4);
  const __m128i one = _mm_set1_epi8(1);
  __m128i sums = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i below = _mm_cmpeq_epi8(_mm_max_epu8(x, low), low);
    const __m128i spaces = _mm_cmpeq_epi8(_mm_max_epu8(_mm_sub_epi8(x, tab), span), span);
    sums = _mm_add_epi64(sums, _mm_sad_epu8(_mm_and_si128(_mm_andnot_si128(spaces, below), one), _mm_setzero_si128()));
  }
  control += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_srli_si128(sums, 8)));
#endif
  // Eight bytes at a time: a word without any byte below 0x20 holds no control byte.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (((w - 0x2020202020202020ull) & ~w & 0x8080808080808080ull) == 0) continue;
    for (std::size_t k = 0; k < 8; ++k) control += is_control(static_cast<unsigned char>(p[i + k]));
  }
  for (; i < n; ++i) control += is_control(static_cast<unsigned char>(p[i]));
  return control * 10 > n * 3;
}

std::vector<GrepLine> search_file(fs::Filesystem& fs, const fs::Beneath& at, const GrepPattern& pattern,
                                  bool first_only, Undecided* undecided) {
  return search_opened(fs::open_read_at(fs, at), pattern, first_only, undecided);
}

std::vector<GrepLine> search_file(const fs::OpenRoot& root, const fs::Beneath& at, const GrepPattern& pattern,
                                  bool first_only, Undecided* undecided) {
  return search_regular(root.open_file(at), pattern, first_only, nullptr, undecided);
}

std::vector<GrepLine> search_opened(Result<std::unique_ptr<fs::ReadableFile>> file, const GrepPattern& pattern,
                                    bool first_only, Undecided* undecided) {
  if (!file) return {};
  // Only regular files: a FIFO or device would never end.
  auto info = (*file)->info();
  if (!info || !info->is_file) return {};
  return search_regular(fs::OpenedFile{std::move(*file), *info}, pattern, first_only, nullptr, undecided);
}

std::vector<GrepLine> search_regular(Result<fs::OpenedFile> opened, const GrepPattern& pattern, bool first_only,
                                     std::int64_t* mtime_ms, Undecided* undecided) {
  if (!opened) return {};
  if (mtime_ms) *mtime_ms = opened->info.mtime_ms;
  MatchLimits limits;
  if (first_only) limits.lines = 1;
  return read_matches(*opened, pattern, limits, undecided, {}).lines;
}

GrepAnswer search_in_process(fs::Filesystem& fs, const GrepSearchParams& params, const GlobMatcher* include,
                             const GrepPattern& pattern, const InProcessRun& run) {
  const std::string anchor = params.anchor.empty() ? "/" : params.anchor;
  // Every file is opened from this one handle of the anchor, not from its name each time.
  const fs::OpenRoot anchor_root(fs, anchor);
  const MatchLimits limits = limits_for(params.mode, params.head_limit);
  LeadingFiles leading(params.mode, params.head_limit);

  // A file is timed from its open handle (a link by the walk, from its target) and read only
  // while it could still rank among the files of the answer.
  auto search_one = [&](const WalkedFile& file) {
    if (run.stop.stop_requested()) return;
    if (file.timed && !leading.may_lead(file.mtime_ms, file.path)) return;
    auto at = file.is_symlink ? link_target_at(fs, file.path, params.reachable_roots) : fs::beneath(anchor, file.path);
    if (!at) return;
    auto opened = anchor_root.open_file(*at);
    if (!opened) return;
    const std::int64_t mtime = file.is_symlink ? file.mtime_ms : opened->info.mtime_ms;
    if (!leading.may_lead(mtime, file.path)) return;
    Undecided undecided;
    FileMatches found = read_matches(*opened, pattern, limits, &undecided, run.stop);
    const std::uint64_t undecided_lines = undecided.lines.load(std::memory_order_relaxed);
    if (found.matched == 0 && undecided_lines == 0) return;
    leading.add(FoundFile{file.path, mtime, std::move(found.lines), found.matched, found.cut, undecided_lines,
                          file.is_symlink});
  };

  WalkRequest request{params.root,    params.ignore_root, params.include_ignored, include, kGrepWalkCap,
                      params.data_dir, anchor};
  // Folders are listed by entry types only: the searchers time the files from their handles.
  request.types_only = [] { return true; };
  request.stop = run.stop;
  request.threads = run.threads;
  const std::size_t threads = run.threads > 0 ? run.threads : walk_threads();
  FileQueue queue;
  std::vector<std::jthread> searchers;
  if (threads > 1) {
    // A searcher per file handed over, up to the number of threads: a small tree starts few.
    request.each_file = [&](WalkedFile&& file) {
      queue.push(std::move(file));
      if (searchers.size() < threads)
        searchers.emplace_back([&] {
          // A dozen threads opening a file each at once queued on the shared table's lock.
          fs::own_descriptor_table({anchor_root.descriptor()});
          for (auto batch = queue.pop(); !batch.empty(); batch = queue.pop())
            for (const WalkedFile& f : batch) search_one(f);
        });
      return true;
    };
  } else {
    request.each_file = [&](WalkedFile&& file) {
      search_one(file);
      return true;
    };
  }
  const WalkResult walked = walk_workspace(fs, request);
  queue.close();
  searchers.clear();  // joins
  logging::stage_times::mark("walk_and_search");

  GrepAssembly assembly(params.mode, params.head_limit, false, true);
  // Lines the pattern could not be decided on count up to the file the answer stops in:
  // files past it may not have been read.
  std::uint64_t undecided = 0;
  for (const FoundFile& file : leading.take()) {
    undecided += file.undecided;
    if (file.matched > 0) {
      const std::string shown = params.display_path(file.path);
      if (params.mode == GrepMode::content) assembly.add_file(shown, file.lines, file.path, file.via_link);
      else assembly.add_counted(shown, file.matched, file.cut, file.path, file.via_link);
    }
    if (assembly.stopped()) break;
  }
  if (walked.truncated) assembly.walk_capped(kGrepWalkCap);
  // A line the pattern could not be decided on may match: the result is not the whole answer.
  assembly.add_undecided(undecided);
  logging::stage_times::mark("ordering_and_assembly");
  GrepAnswer answer = assembly.answer();
  logging::stage_times::mark("answer_json");
  return answer;
}

}  // namespace host::tools
