#include "tools/search/in_process.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "core/base/utf8.hpp"
#include "core/fs/under_root.hpp"
#include "tools/denylist/denylist.hpp"
#include "tools/search/ordered_search.hpp"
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

// Applies the pattern to one line at a time, as the searcher keeps it, and numbers them.
class LineMatcher {
 public:
  LineMatcher(const Regex& regex, bool first_only, std::vector<GrepLine>& out, Undecided* undecided)
      : regex_(regex), first_only_(first_only), out_(out), undecided_(undecided) {}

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
    out_.push_back(GrepLine{number_, std::string(kept), cut || kept.size() < bytes.size()});
    return !first_only_;
  }

  // Lines that cannot match.
  void skip(std::size_t lines) { number_ += lines; }

 private:
  const Regex& regex_;
  bool first_only_;
  std::vector<GrepLine>& out_;
  Undecided* undecided_;
  std::uint64_t number_ = 0;
};

// One file's matching lines and its modification time, read from the opened file.
struct FileLines {
  std::vector<GrepLine> lines;
  std::int64_t mtime_ms = 0;
};

// Files searched while the walk is still listing folders, in whatever order it finds them,
// until they hold more matches than the result could take; from then on the search in
// result order, which stops once the result is full, does the rest. Folders are listed by
// entry types only: a file searched here is timed from its open handle, and only if it
// matches, since only those are ordered; one reached after that is timed alone.
// The walk's threads only hand files over: a few threads of its own search them, so that one
// folder of thousands of files is searched by all of them, not by the thread that listed it.
class EarlySearches {
 public:
  // `first_only`: up to the first matching line, which is enough to time a matching file.
  using Search = std::function<FileLines(const std::string& path, bool first_only)>;
  EarlySearches(bool count_lines, std::size_t limit, Search search)
      : count_lines_(count_lines), limit_(limit), search_(std::move(search)) {}
  ~EarlySearches() { finish(); }

  bool still_searching() const { return found_.load(std::memory_order_relaxed) <= limit_; }

  // From the walk's threads. An untimed file is always searched: nothing else would time it.
  void run(const std::string& path, bool timed) {
    if (timed && !still_searching()) return;
    {
      std::lock_guard lock(mu_);
      queue_.push_back({path, timed});
      if (pool_.size() < workers_ && pool_.size() < queue_.size() + busy_) pool_.emplace_back([this] { work(); });
    }
    wake_.notify_one();
  }

  // Once the walk has ended: every file handed over has been searched.
  void finish() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    wake_.notify_all();
    pool_.clear();  // joins
  }

  // After finish(), without a lock.
  FileLines* find(const std::string& path) {
    if (done_.empty()) return nullptr;
    auto it = done_.find(path);
    return it == done_.end() ? nullptr : &it->second;
  }
  // A matching untimed file reached once the early searches had found enough: searched up
  // to its first match only, which times it, for the search in result order to take up if it
  // gets that far.
  std::optional<std::int64_t> late_time(const std::string& path) const {
    if (late_.empty()) return std::nullopt;
    auto it = late_.find(path);
    return it == late_.end() ? std::nullopt : std::optional<std::int64_t>(it->second);
  }

 private:
  struct Item {
    std::string path;
    bool timed;
  };

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (queue_.empty()) return;
      Item item = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      if (!still_searching()) {
        if (!item.timed) {
          const FileLines first = search_(item.path, true);
          if (!first.lines.empty()) {
            lock.lock();
            late_.insert_or_assign(std::move(item.path), first.mtime_ms);
            lock.unlock();
          }
        }
      } else {
        FileLines found = search_(item.path, false);
        if (!found.lines.empty()) {
          found_.fetch_add(count_lines_ ? found.lines.size() : 1, std::memory_order_relaxed);
          lock.lock();
          done_.insert_or_assign(std::move(item.path), std::move(found));
          lock.unlock();
        }
      }
      lock.lock();
      --busy_;
    }
  }

  const bool count_lines_;  // content mode counts lines, the others files
  const std::size_t limit_;
  const Search search_;
  const std::size_t workers_ = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 12);
  std::atomic<std::size_t> found_{0};
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  std::size_t busy_ = 0;
  bool closed_ = false;
  std::unordered_map<std::string, FileLines> done_;  // matching files only
  std::unordered_map<std::string, std::int64_t> late_;
  std::vector<std::jthread> pool_;  // last: joined before the rest goes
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
  std::vector<GrepLine> found;
  if (!opened) return found;
  const fs::FileInfo& info = opened->info;
  fs::ReadableFile& file = *opened->file;
  if (mtime_ms) *mtime_ms = info.mtime_ms;
  // Another name of the file may be a denied one.
  if (is_multiply_linked(info.is_file, info.links)) return found;
  // Once the size it had when opened is read, the file counts as read: most files fit one
  // read, and the read that would only say so is left out. A size of 0 says nothing.
  const std::uint64_t size = info.size;
  std::uint64_t read_so_far = 0;
  LineMatcher matcher(pattern.line(), first_only, found, undecided);
  // One buffer per thread, not one per file.
  thread_local std::string buf(kGrepReadBuffer, '\0');
  std::string carry;  // the start of a line that began in an earlier read
  bool cut = false;   // that line went past kGrepLineBytes
  bool first_read = true;
  bool more = true;
  while (more) {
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

nlohmann::json search_in_process(fs::Filesystem& fs, const GrepSearchParams& params, const GlobMatcher* include,
                                 const GrepPattern& pattern) {
  const std::string anchor = params.anchor.empty() ? "/" : params.anchor;
  const bool first_only = params.mode == GrepMode::files_with_matches;
  // Every file is opened from this one handle of the anchor, not from its name each time.
  const fs::OpenRoot anchor_root(fs, anchor);
  WalkRequest request{params.root,    params.ignore_root, params.include_ignored, include, kGrepWalkCap,
                      params.data_dir, anchor};
  Undecided undecided;
  EarlySearches early(params.mode == GrepMode::content, params.head_limit, [&](const std::string& path, bool probe) {
    FileLines found;
    auto at = fs::beneath(anchor, path);
    if (!at) return found;
    // A probed file that matches is searched again whole if the result reaches it: only a
    // probe that found nothing has its undecided lines counted here.
    Undecided probed;
    found.lines = search_regular(anchor_root.open_file(*at), pattern, first_only || probe, &found.mtime_ms,
                                 probe ? &probed : &undecided);
    if (probe && found.lines.empty()) undecided.lines.fetch_add(probed.lines.load(), std::memory_order_relaxed);
    return found;
  });
  request.early_file = [&](const std::string& path, bool timed) { early.run(path, timed); };
  // Folders listed while the walk runs ahead are listed by entry types only, whatever the
  // early searches have found: the files the walk lists then are timed by the searchers,
  // which keeps the walk itself from reading every entry's time.
  request.types_only = [] { return true; };
  request.newest_first = false;
  WalkResult walked = walk_workspace(fs, request);
  early.finish();

  // The files that may add lines, newest first: those that matched early and those not
  // searched yet. An untimed file was searched early, so one without lines is left out.
  struct Candidate {
    const WalkedFile* file;
    std::int64_t mtime_ms;
    FileLines* early;  // null: still to be searched
  };
  std::vector<Candidate> candidates;
  for (const WalkedFile& file : walked.files) {
    FileLines* found = file.is_symlink ? nullptr : early.find(file.path);
    if (found) {
      candidates.push_back({&file, found->mtime_ms, found});
    } else if (file.timed) {
      candidates.push_back({&file, file.mtime_ms, nullptr});
    } else if (auto mtime = early.late_time(file.path)) {
      candidates.push_back({&file, *mtime, nullptr});
    }
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return newer_first(a.mtime_ms, a.file->path, b.mtime_ms, b.file->path);
  });

  GrepAssembly assembly(params.mode, params.head_limit, false, true);
  auto search_one = [&](const Candidate& c) {
    if (c.early) return std::move(c.early->lines);
    const WalkedFile& file = *c.file;
    auto at = file.is_symlink ? link_target_at(fs, file.path, params.reachable_roots) : fs::beneath(anchor, file.path);
    if (!at) return std::vector<GrepLine>{};
    return search_file(anchor_root, *at, pattern, first_only, &undecided);
  };
  search_in_order(candidates.size(), [&](std::size_t i) { return search_one(candidates[i]); },
                  [&](std::size_t i, std::vector<GrepLine>& lines) {
                    if (!lines.empty()) assembly.add_file(params.display_path(candidates[i].file->path), lines);
                    return !assembly.stopped();
                  });
  if (walked.truncated) assembly.walk_capped(kGrepWalkCap);
  // A line the pattern could not be decided on may match: the result is not the whole answer.
  assembly.add_undecided(undecided.lines.load());
  return assembly.result();
}

}  // namespace host::tools
