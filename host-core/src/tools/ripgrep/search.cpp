#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cerrno>
#include <map>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/fork_join.hpp"
#include "core/base/utf8.hpp"
#include "core/logging/stage_times.hpp"
#include "tools/denylist/denylist.hpp"
#include "tools/glob/glob.hpp"
#include "tools/ripgrep/confirm.hpp"
#include "tools/ripgrep/fifo_wait.hpp"
#include "tools/ripgrep/file_times.hpp"
#include "tools/ripgrep/parsed_blocks.hpp"
#include "tools/ripgrep/process.hpp"
#include "tools/ripgrep/ripgrep.hpp"
#include "tools/shell/stop_wake.hpp"
#include "tools/walk/walk_workspace.hpp"

namespace host::tools {
namespace {

constexpr std::size_t kReadBuffer = 65536;
// Output read while files that cannot be in the result are dropped as it goes; past it, rg
// lists the matching files instead (see list_matching).
constexpr std::size_t kPrunedOutputCap = std::size_t{256} << 20;
// Output read before the listing run starts beside the reading one: most outputs that pass
// the first cap end soon after it, and a listing run started at once only slows them.
constexpr std::size_t kListingAfter = std::size_t{12} << 20;
// Past kListingAfter the listing run starts only once this much output has come without the
// pipe ever running dry: the reading then holds rg back, and a large output would take long
// to read. While rg is the slower one a second run only takes cores from it; past
// kListingAnyway it starts all the same.
constexpr std::size_t kBackedUp = std::size_t{4} << 20;
constexpr std::size_t kListingAnyway = std::size_t{48} << 20;
// The listing pays where files hold many matches each: rg then writes many lines a file that
// the result will never take, where the listing writes one path. With a few matches a file
// (rg's own records alone take some 600 bytes a file) the two runs cost nearly the same.
constexpr std::size_t kManyMatchesAFile = 4096;
// How often rg's threads are looked at for a wait on a FIFO.
constexpr int kFifoCheckMs = 100;

// A stretch of a record's `bytes`.
struct Span {
  std::size_t offset = 0;
  std::size_t size = 0;
};

struct Hit {
  std::uint64_t number = 0;
  Span text;                // as reported, without its line end, not yet cut
  std::optional<Span> raw;  // the line's bytes when rg gave them in place of text
};

// The texts of a file's hits share one buffer: a search can gather tens of thousands of
// hits, and one allocation each was a large part of reading them.
struct FileRecord {
  bool denied = false;  // reported, but never shown
  bool dropped = false;  // older than files that already fill the result
  std::int64_t mtime_ms = 0;  // read after its first match arrived, before the files are ordered
  std::vector<Hit> hits;
  std::string bytes;

  Span keep(std::string_view part) {
    Span span{bytes.size(), part.size()};
    bytes.append(part);
    return span;
  }
  std::string_view at(Span span) const { return std::string_view(bytes).substr(span.offset, span.size); }
};

using Records = std::map<std::string, FileRecord>;

// The files with hits, taken newest first one at a time, as (path, record) pairs; the
// records are mutable when `Record` is. A result takes the first few hundred of what can be
// thousands, so they wait in a heap rather than being sorted whole.
template <typename Record>
class NewestFirst {
 public:
  using Entry = std::pair<const std::string*, Record*>;

  template <typename Map>
  explicit NewestFirst(Map& records) {
    heap_.reserve(records.size());
    for (auto& [path, record] : records) {
      if (record.hits.empty()) continue;
      heap_.push_back({record.mtime_ms, path, {&path, &record}});
    }
    std::make_heap(heap_.begin(), heap_.end(), older());
  }

  std::optional<Entry> next() {
    if (heap_.empty()) return std::nullopt;
    std::pop_heap(heap_.begin(), heap_.end(), older());
    const Entry entry = heap_.back().entry;
    heap_.pop_back();
    return entry;
  }

  // The files not taken yet, in no order.
  template <typename F>
  void for_rest(F&& f) {
    for (auto& keyed : heap_) f(keyed.entry);
  }

 private:
  struct Keyed {
    std::int64_t mtime_ms;
    std::string_view path;
    Entry entry;
  };

  // The heap's "less": the newest file is the greatest.
  static auto older() {
    return [](const Keyed& a, const Keyed& b) { return newer_first(b.mtime_ms, b.path, a.mtime_ms, a.path); };
  }

  std::vector<Keyed> heap_;
};

// Counts a file into a fresh assembly's tally, every hit taken as it stands: true when the
// assembly would stop in this file (`files` counts it already). The text shown is at least as
// long as counted here, so the tally never runs ahead of the result's.
bool stops_in(const GrepSearchParams& params, const std::string& path, const FileRecord& record, std::size_t files,
              std::size_t& lines, std::size_t& bytes) {
  if (params.mode != GrepMode::content) return files >= params.head_limit;
  const std::size_t shown = params.display_path(path).size() + kGrepMatchOverhead;
  for (const Hit& hit : record.hits) {
    bytes += std::min(hit.text.size, kGrepLineChars) + shown;
    if (++lines > params.head_limit || bytes > kGrepResultBudget) return true;
  }
  return false;
}

// Past the output cap rg's output is read on, but only the hits of files that can still be in
// the result are kept: whenever the kept hits grow large, the files newest first are counted
// as the result assembly would take them, and those after the one where it would stop are
// dropped, with every file reported later that is older still. So one run gives the exact
// answer in bounded memory. Not with an include glob: its walk decides files only at the end.
class Pruner {
 public:
  Pruner(const GrepSearchParams& params, Records& records) : params_(params), records_(records) {}

  bool admits(const std::string& path, const FileRecord& record) const {
    return !frontier_path_ || newer_first(record.mtime_ms, path, frontier_mtime_, *frontier_path_) ||
           path == *frontier_path_;
  }

  // True when the kept hits have grown large enough to prune.
  bool kept(const FileRecord& record) {
    kept_bytes_ += sizeof(Hit) + (record.hits.empty() ? 0 : record.hits.back().text.size);
    return kept_bytes_ >= next_prune_;
  }

  // Once every record's time is read.
  void prune() {
    // A denied or dropped file holds no hits, so it is not in the order.
    NewestFirst<FileRecord> newest(records_);
    std::vector<NewestFirst<FileRecord>::Entry> order;
    std::size_t files = 0, lines = 0, bytes = 0;
    std::optional<std::size_t> stop;
    for (std::size_t i = 0; !stop; ++i) {
      auto next = newest.next();
      if (!next) break;
      order.push_back(*next);
      if (stops_in(params_, *next->first, *next->second, ++files, lines, bytes)) stop = i;
    }
    // The files taken are those up to the stop; those after it go.
    kept_bytes_ = 0;
    for (const auto& [path, record] : order) {
      for (const Hit& hit : record->hits) kept_bytes_ += sizeof(Hit) + hit.text.size;
    }
    newest.for_rest([](const auto& entry) {
      FileRecord& record = *entry.second;
      record.dropped = true;
      record.hits = {};
      record.bytes = {};
    });
    if (stop) {
      frontier_path_ = *order[*stop].first;
      frontier_mtime_ = order[*stop].second->mtime_ms;
    }
    next_prune_ = std::max(kPruneAt, 2 * kept_bytes_);
  }

 private:
  static constexpr std::size_t kPruneAt = std::size_t{1} << 20;
  const GrepSearchParams& params_;
  Records& records_;
  std::size_t kept_bytes_ = 0;
  std::size_t next_prune_ = kPruneAt;
  std::optional<std::string> frontier_path_;
  std::int64_t frontier_mtime_ = 0;
};

// The match events of rg's --json output, gathered per file. Most events name the file of
// the one before, so the path is looked up only when it changes. The files' times are read
// while the output has nothing to read, and the rest on a few threads at once before the
// files are ordered: call end_of_output() once the run is over, then settle().
class EventSink {
 public:
  EventSink(fs::Filesystem& fs, const GrepSearchParams& params, Records& records, Pruner* pruner = nullptr)
      : fs_(fs), params_(params), records_(records), pruner_(pruner),
        blocks_([this](const ripgrep_detail::LineEvent& event) { take_event(event); }, kParseHelpers) {}

  void take(std::string_view line) { blocks_.add(line); }

  // Every line handed over is in the records once this returns.
  void end_of_output() { blocks_.finish(); }

  // Reads the times of the files reported since the last call; with a pruner, those older
  // than the files that already fill the result are dropped.
  void settle() {
    if (untimed_.empty()) return;
    std::vector<const std::string*> paths;
    paths.reserve(untimed_.size());
    for (const auto& [path, record] : untimed_) paths.push_back(path);
    std::vector<std::int64_t> times(untimed_.size());
    ripgrep_detail::read_file_times(fs_, paths, times);
    for (std::size_t i = 0; i < untimed_.size(); ++i) timed(*untimed_[i].first, *untimed_[i].second, times[i]);
    untimed_.clear();
  }

  // While rg's output has nothing to read: the lines parsed by now, and some of the times,
  // here. False when no time is left to read.
  bool idle() {
    blocks_.deliver_ready();
    if (untimed_.empty()) return false;
    for (std::size_t n = 0; n < kTimesWhileIdle && !untimed_.empty(); ++n) {
      const auto [path, record] = untimed_.back();
      untimed_.pop_back();
      timed(*path, *record, fs_.stat(*path).mtime_ms);
    }
    return true;
  }

 private:
  static constexpr std::size_t kTimesWhileIdle = 16;
  static constexpr unsigned kParseHelpers = 3;

  void take_event(const ripgrep_detail::LineEvent& event) {
    if (!last_ || event.path != last_reported_) {
      last_reported_ = event.path;
      auto [it, added] = records_.try_emplace(absolute(std::string(event.path)));
      // The globs rg was given leave out the .env.* variants and the case variants.
      if (added) {
        it->second.denied = denied_paths_.denied(it->first);
        if (!it->second.denied) untimed_.push_back({&it->first, &it->second});
      }
      last_ = &it->second;
    }
    if (last_->denied || last_->dropped) return;
    Hit hit{event.line_number, {}, {}};
    using Payload = ripgrep_detail::LineEvent::Payload;
    if (event.payload == Payload::text) hit.text = last_->keep(event.bytes);
    if (event.payload == Payload::raw) hit.raw = last_->keep(event.bytes);
    last_->hits.push_back(std::move(hit));
    if (pruner_ && pruner_->kept(*last_)) {
      settle();
      pruner_->prune();
    }
  }

  void timed(const std::string& path, FileRecord& record, std::int64_t mtime_ms) {
    record.mtime_ms = mtime_ms;
    if (pruner_ && !pruner_->admits(path, record)) {
      record.dropped = true;
      record.hits = {};
      record.bytes = {};
    }
  }

  std::string absolute(std::string path) const {
    if (!path.starts_with('/')) path = params_.root + "/" + path;
    return path;
  }

  fs::Filesystem& fs_;
  const GrepSearchParams& params_;
  Records& records_;
  Pruner* pruner_;
  std::vector<std::pair<const std::string*, FileRecord*>> untimed_;
  std::string last_reported_;
  FileRecord* last_ = nullptr;
  DeniedPaths denied_paths_;
  ripgrep_detail::ParsedBlocks blocks_;  // last: its helpers end before the rest goes
};

std::string_view file_name(std::string_view path) {
  auto slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// rg searches a file named on its command line whatever its globs say.
bool single_file_passes(const GrepSearchParams& params) {
  if (is_denied_path(params.root)) return false;
  if (!params.include) return true;
  auto include = GlobMatcher::compile(*params.include, Backslash::separator);
  return include && include->matches(base::path_text(file_name(params.root)));
}

// A --glob that matches a file overrides rg's ignore files, so an include would bring back
// files the workspace ignores; only the files the in-process walk would search stay.
std::optional<std::set<std::string>> walked_files(fs::Filesystem& fs, const GrepSearchParams& params) {
  auto include = GlobMatcher::compile(*params.include, Backslash::separator);
  if (!include) return std::nullopt;
  WalkRequest request{params.root,    params.ignore_root, params.include_ignored, &*include, kGrepWalkCap,
                      params.data_dir, params.anchor.empty() ? "/" : params.anchor};
  std::set<std::string> walked;
  for (auto& file : walk_workspace(fs, request).files) walked.insert(std::move(file.path));
  return walked;
}

// The hits that the file, opened beneath the approved root now, still holds; none when it
// cannot be opened so.
std::vector<GrepLine> confirmed_lines(fs::Filesystem& fs, const std::string& anchor, const std::string& path,
                                      const FileRecord& record) {
  std::vector<GrepLine> kept;
  auto at = fs::beneath(anchor, path);
  if (!at) return kept;
  std::vector<ripgrep_detail::ReportedLine> reported;
  reported.reserve(record.hits.size());
  for (const Hit& hit : record.hits) reported.push_back({hit.number, record.at(hit.raw ? *hit.raw : hit.text)});
  auto confirmed = ripgrep_detail::confirm_lines(fs, *at, reported);
  if (!confirmed) return kept;
  for (std::size_t i = 0; i < record.hits.size(); ++i) {
    if (confirmed->holds[i]) kept.push_back(make_grep_line(record.hits[i].number, record.at(record.hits[i].text)));
  }
  return kept;
}

using FileRef = std::pair<const std::string*, const FileRecord*>;

// Feeds files, already newest first, to the assembly. Only the files the result takes are
// read again to confirm their hits, so a search with many matching files opens few of them
// a second time; those are read on a few threads at once, as many as the result would take
// if every hit held, and then fed in order.
class Feeder {
 public:
  Feeder(fs::Filesystem& fs, const GrepSearchParams& params, GrepAssembly& assembly)
      : fs_(fs), params_(params), assembly_(assembly), anchor_(params.anchor.empty() ? "/" : params.anchor) {}

  // `next` gives the files newest first, none after the last.
  template <typename Next>
  void feed(Next&& next) {
    std::vector<FileRef> window;
    for (bool more = true; more && !assembly_.stopped();) {
      window.clear();
      std::size_t lines = 0, bytes = 0;
      for (bool full = false; !full || window.size() < kSmallestWindow;) {
        auto file = next();
        if (!file) {
          more = false;
          break;
        }
        window.push_back(*file);
        full = full || stops_in(params_, *file->first, *file->second, window.size(), lines, bytes);
      }
      logging::stage_times::mark("ordering");
      const auto confirmed = confirm_all(window);
      logging::stage_times::mark("confirming");
      for (std::size_t i = 0; i < window.size() && !assembly_.stopped(); ++i) add(*window[i].first, confirmed[i]);
      logging::stage_times::mark("assembly");
    }
  }

 private:
  static constexpr unsigned kConfirmThreads = 6;
  static constexpr std::size_t kSmallestWindow = 4;

  void add(const std::string& path, const std::vector<GrepLine>& lines) {
    if (assembly_.stopped() || lines.empty()) return;
    if (params_.include) {
      if (!walked_) walked_ = walked_files(fs_, params_);
      if (*walked_ && !(*walked_)->contains(path)) return;
    }
    assembly_.add_file(params_.display_path(path), lines, path);
  }

  std::vector<std::vector<GrepLine>> confirm_all(const std::vector<FileRef>& files) {
    std::vector<std::vector<GrepLine>> out(files.size());
    if (files.empty()) return out;
    base::run_items(files.size(), kConfirmThreads, [&](std::size_t i) {
      out[i] = confirmed_lines(fs_, anchor_, *files[i].first, *files[i].second);
    });
    return out;
  }

  fs::Filesystem& fs_;
  const GrepSearchParams& params_;
  GrepAssembly& assembly_;
  const std::string anchor_;
  std::optional<std::optional<std::set<std::string>>> walked_;  // computed on first need
};

GrepAnswer assemble(fs::Filesystem& fs, const GrepSearchParams& params, const Records& records, bool truncated) {
  GrepAssembly assembly(params.mode, params.head_limit, truncated, false);
  Feeder feeder(fs, params, assembly);
  NewestFirst<const FileRecord> newest(records);
  feeder.feed([&] { return newest.next(); });
  GrepAnswer answer = assembly.answer();
  logging::stage_times::mark("answer_json");
  return answer;
}

enum class RunEnd { done, capped, unavailable };

// One run of rg, its standard output handed over line by line (each with its line end) until
// the output cap. Unavailable when it could not start, failed, ended with an error, waited on
// a FIFO or the call ended.
// `idle`, when given, is called while the output has nothing to read, until it returns false.
RunEnd run_ripgrep(const std::string& program, const std::vector<std::string>& args, const GrepSearchParams& params,
                   std::stop_token call_end, const std::function<void(std::string_view)>& take,
                   char separator = '\n', std::size_t cap = kRipgrepOutputCap,
                   const std::function<bool()>& idle = nullptr) {
  auto process = ripgrep_detail::SearchProcess::start(program, args, params.ignore_root);
  if (!process) return RunEnd::unavailable;
  const bool text_lines = separator == '\n';
  std::string pending;
  std::size_t total = 0;
  bool capped = false;
  // Returns false when the line ends the reading at the output cap.
  auto take_line = [&](std::string_view line) {
    total += line.size();
    if (total > cap) {
      capped = true;
      return false;
    }
    take(line);
    return true;
  };

  const shell::StopWake wake(call_end);
  auto next_check = std::chrono::steady_clock::now();
  std::vector<char> buf(kReadBuffer);
  for (;;) {
    pollfd fds[2] = {{process->out_fd(), POLLIN, 0}, {wake.fd(), POLLIN, 0}};
    int ready = ::poll(fds, 2, 0);
    if (ready == 0) {
      if (idle && idle()) continue;
      ready = ::poll(fds, 2, kFifoCheckMs);
    }
    // Either way the process is killed and reaped as it goes.
    if (call_end.stop_requested()) return RunEnd::unavailable;
    if (const auto now = std::chrono::steady_clock::now(); now >= next_check) {
      if (ripgrep_detail::waits_on_fifo(process->pid())) return RunEnd::unavailable;
      next_check = now + std::chrono::milliseconds(kFifoCheckMs);
    }
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    ssize_t n = ::read(process->out_fd(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      process->kill();
      return RunEnd::unavailable;
    }
    if (n == 0) {
      if (!pending.empty()) {
        if (text_lines && !base::is_valid_utf8(pending)) {
          process->kill();
          return RunEnd::unavailable;
        }
        take_line(pending);
      }
      break;
    }
    pending.append(buf.data(), static_cast<std::size_t>(n));
    const std::size_t last_nl = pending.rfind(separator);
    if (last_nl == std::string::npos) {
      // A line still unfinished that is already over the cap would only grow.
      if (total + pending.size() > cap) {
        capped = true;
        break;
      }
      continue;
    }
    // The whole lines are checked at once; only a batch with a fault is looked at line by
    // line, so that a line past the cap still ends the reading before a later fault does.
    const bool batch_valid = !text_lines || base::is_valid_utf8(std::string_view(pending.data(), last_nl + 1));
    std::size_t start = 0;
    bool stop = false;
    for (std::size_t nl; !stop && (nl = pending.find(separator, start)) != std::string::npos; start = nl + 1) {
      std::string_view line(pending.data() + start, nl + 1 - start);
      if (!batch_valid && !base::is_valid_utf8(line)) {
        process->kill();
        return RunEnd::unavailable;
      }
      stop = !take_line(line);
    }
    if (stop) break;
    pending.erase(0, start);
    if (total + pending.size() > cap) {
      capped = true;
      break;
    }
  }

  if (capped) {
    process->kill();
    process->wait();
    return RunEnd::capped;
  }
  auto code = process->wait();
  if (!code || *code > 1) return RunEnd::unavailable;
  return RunEnd::done;
}

// Files searched at once after the output cap: few at first, since the newest file alone
// often fills the result, more while they do not.
constexpr std::size_t kFirstBatch = 8;
constexpr std::size_t kLargestBatch = 512;

// A file rg listed as matching, with the time it is ordered by.
struct Listed {
  std::string path;
  std::int64_t mtime_ms;
};

// What the listing run of rg gave: every matching file, newest first.
struct Listing {
  RunEnd end = RunEnd::unavailable;
  std::vector<Listed> files;
};

Listing list_matching(fs::Filesystem& fs, const std::string& program, const GrepSearchParams& params,
                      std::stop_token stop) {
  GrepSearchParams listing = params;
  listing.mode = GrepMode::files_with_matches;
  std::vector<std::string> list_args = ripgrep_arguments(fs, listing);
  list_args.front() = "--files-with-matches";
  list_args.insert(list_args.begin() + 1, "--null");
  std::vector<std::string> paths;
  DeniedPaths denied;
  Listing out;
  out.end = run_ripgrep(program, list_args, params, stop, [&](std::string_view entry) {
    if (entry.ends_with('\0')) entry.remove_suffix(1);
    if (entry.empty()) return;
    std::string path(entry);
    if (!path.starts_with('/')) path = params.root + "/" + path;
    if (!denied.denied(path)) paths.push_back(std::move(path));
  }, '\0');
  logging::stage_times::mark("rg_listing_run");
  if (out.end != RunEnd::done) return out;
  std::vector<const std::string*> named;
  named.reserve(paths.size());
  for (const auto& path : paths) named.push_back(&path);
  std::vector<std::int64_t> times(paths.size());
  ripgrep_detail::read_file_times(fs, named, times);
  std::vector<Listed>& order = out.files;
  order.reserve(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) order.push_back({std::move(paths[i]), times[i]});
  std::sort(order.begin(), order.end(), [](const Listed& a, const Listed& b) {
    return newer_first(a.mtime_ms, a.path, b.mtime_ms, b.path);
  });
  return out;
}

// The listed files searched again, newest first, a batch at a time, until the result is full.
// None when a run fails.
std::optional<GrepAnswer> search_listed(fs::Filesystem& fs, const std::string& program,
                                        const GrepSearchParams& params, const std::vector<Listed>& order,
                                        std::stop_token call_end) {
  // The listed files passed the include glob already; given by their full paths, which the
  // glob is not written against, they are searched without it.
  GrepSearchParams batch_params = params;
  batch_params.include.reset();
  const std::vector<std::string> args = ripgrep_arguments(fs, batch_params);
  const std::size_t fixed = args.size() - 1;  // all but the search root
  GrepAssembly assembly(params.mode, params.head_limit, false, false);
  Feeder feeder(fs, params, assembly);
  std::size_t batch = kFirstBatch;
  for (std::size_t next = 0; next < order.size() && !assembly.stopped();) {
    const std::size_t end = std::min(order.size(), next + batch);
    std::vector<std::string> batch_args(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(fixed));
    for (std::size_t i = next; i < end; ++i) batch_args.push_back(base::path_text(order[i].path));
    Records records;
    EventSink sink(fs, params, records);
    const RunEnd ran = run_ripgrep(program, batch_args, params, call_end, [&](std::string_view line) { sink.take(line); });
    sink.end_of_output();
    logging::stage_times::mark("rg_batch_runs");
    if (ran == RunEnd::unavailable) return std::nullopt;
    if (ran == RunEnd::capped && end - next > 1) {
      batch = std::max<std::size_t>(1, (end - next) / 2);  // the same files, fewer at once
      continue;
    }
    // One file whose own output passes the cap keeps the hits read by then.
    if (ran == RunEnd::capped) assembly.mark_truncated();
    // The records' times are not read: the listing ordered these files already.
    std::vector<FileRef> found;
    for (std::size_t i = next; i < end; ++i) {
      auto it = records.find(order[i].path);
      if (it != records.end() && !it->second.hits.empty()) found.push_back({&it->first, &it->second});
    }
    std::size_t at = 0;
    feeder.feed([&]() -> std::optional<FileRef> {
      if (at == found.size()) return std::nullopt;
      return found[at++];
    });
    next = end;
    batch = std::min(kLargestBatch, batch * 2);
  }
  return assembly.answer();
}

}  // namespace

std::optional<GrepAnswer> search_with_ripgrep(fs::Filesystem& fs, const std::string& program,
                                              const GrepSearchParams& params, std::stop_token call_end) {
  if (fs.stat(params.root).is_file && !single_file_passes(params)) return assemble(fs, params, {}, false);

  Records records;
  // Without an include, the files that cannot be in the result are dropped as the output goes,
  // so a run that passes the output cap can go on to a larger one and still end exact.
  std::optional<Pruner> pruner;
  if (!params.include) pruner.emplace(params, records);
  EventSink sink(fs, params, records, pruner ? &*pruner : nullptr);
  // Past the first cap a listing run starts beside it: where matches are everywhere, listing
  // them (one path a file) ends long before the reading does, and the first run is stopped.
  std::stop_source first_stop;
  const std::stop_callback on_call_end(call_end, [&] { first_stop.request_stop(); });
  std::optional<Listing> listing;
  std::jthread lister;
  std::size_t total = 0;
  std::size_t when_dry = 0;  // the output read when the pipe was last found empty
  auto take = [&](std::string_view line) {
    sink.take(line);
    total += line.size();
    if (!pruner || lister.joinable() || total <= kListingAfter) return;
    if (total <= kListingAnyway &&
        (total - when_dry < kBackedUp || total < kManyMatchesAFile * std::max<std::size_t>(records.size(), 1))) {
      return;
    }
    lister = std::jthread([&](std::stop_token stop) {
      Listing got = list_matching(fs, program, params, stop);
      const bool done = got.end == RunEnd::done;
      listing = std::move(got);
      if (done) first_stop.request_stop();
    });
  };
  const RunEnd ran = run_ripgrep(program, ripgrep_arguments(fs, params), params, first_stop.get_token(), take, '\n',
                                 pruner ? kPrunedOutputCap : kRipgrepOutputCap, [&] {
                                   when_dry = total;
                                   return sink.idle();
                                 });
  if (call_end.stop_requested()) return std::nullopt;
  sink.end_of_output();
  logging::stage_times::mark("rg_run");
  if (ran == RunEnd::done) {
    if (lister.joinable()) {
      lister.request_stop();
      lister.join();
    }
    sink.settle();
    logging::stage_times::mark("file_times");
    return assemble(fs, params, records, false);
  }
  if (lister.joinable()) {
    lister.join();
    if (listing && listing->end == RunEnd::done) return search_listed(fs, program, params, listing->files, call_end);
    if (ran == RunEnd::unavailable && !first_stop.stop_requested()) return std::nullopt;
    if (listing && listing->end == RunEnd::unavailable) return std::nullopt;
    sink.settle();
    return assemble(fs, params, records, true);  // even the list passed the cap
  }
  if (ran == RunEnd::unavailable) return std::nullopt;
  // The whole output passed the cap, so the files rg had reported by then are whichever its
  // threads reached first, not the newest. rg lists every matching file (one path each, far
  // less output), and the newest of them are searched again.
  const Listing listed = list_matching(fs, program, params, call_end);
  if (listed.end == RunEnd::unavailable) return std::nullopt;
  if (listed.end == RunEnd::done) return search_listed(fs, program, params, listed.files, call_end);
  // Even the list of matching files passed the cap: what the first run read is all there is.
  sink.settle();
  return assemble(fs, params, records, true);
}

}  // namespace host::tools
