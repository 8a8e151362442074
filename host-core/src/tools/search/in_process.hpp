#pragma once
// The in-process Grep searcher: the walk of the search root, newest file first, and the
// pattern applied to every line of every text file.
// Read-only, without the HostState lock; it reads no file once the answer is decided without
// it, keeps no more of the files than the answer can take, and never reads a denied file.
#include <atomic>
#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/thread_safety.hpp"
#include "core/fs/beneath.hpp"
#include "tools/glob/glob.hpp"
#include "tools/search/grep_pattern.hpp"
#include "tools/search/grep_results.hpp"

namespace host::tools {

inline constexpr std::size_t kGrepReadBuffer = 65536;
inline constexpr std::size_t kGrepLineBytes = 65536;  // bytes of a line the searcher keeps
inline constexpr std::size_t kGrepBinaryProbe = 4096;

// Lines on which the pattern could not be decided within the engine's limits; safe to share
// between threads.
struct Undecided {
  std::atomic<std::uint64_t> lines{0};
};

// A NUL among the bytes, or control bytes (0-8, 14-31) more than 30 % of them.
bool grep_looks_binary(std::string_view first_bytes);

// The matching lines of one file in line order; in filesWithMatches mode the first one only.
// Nothing for a binary file, one with other names or one that cannot be opened. The file is opened beneath its
// approved root, never through a link.
std::vector<GrepLine> search_file(fs::Filesystem& fs, const fs::Beneath& at, const GrepPattern& pattern,
                                  bool first_only, Undecided* undecided = nullptr);
// The same from a held root (a path beneath another root is opened as above).
std::vector<GrepLine> search_file(const fs::OpenRoot& root, const fs::Beneath& at, const GrepPattern& pattern,
                                  bool first_only, Undecided* undecided = nullptr);
// The same for a file already opened (or the failure to open it).
std::vector<GrepLine> search_opened(Result<std::unique_ptr<fs::ReadableFile>> file, const GrepPattern& pattern,
                                    bool first_only, Undecided* undecided = nullptr);

// The same for a regular file opened with what its handle said (or the failure to open
// one); `mtime_ms`, when given, gets the file's modification time.
std::vector<GrepLine> search_regular(Result<fs::OpenedFile> file, const GrepPattern& pattern, bool first_only,
                                     std::int64_t* mtime_ms, Undecided* undecided = nullptr);

struct InProcessRun {
  // The call's end: the search stops soon after, its answer incomplete.
  std::stop_token stop = {};
  // Threads that walk and search; 0 for walk_threads(), 1 for the calling thread alone.
  std::size_t threads = 0;
};

// The answer of the whole search: the walk's files searched on several threads while it
// goes on, the answer the same as one thread's.
GrepAnswer search_in_process(fs::Filesystem& fs, const GrepSearchParams& params, const GlobMatcher* include,
                                 const GrepPattern& pattern, const InProcessRun& run = {}) EXCLUDES(host_state_lock);

}  // namespace host::tools
