#pragma once
// The files that can still reach a Grep answer, newest first, as searches on several threads
// find them: trimmed after every addition to what the answer's limits can take, so memory
// follows those limits and not the tree, and a file ranked below a full set need not be read.
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tools/search/grep_results.hpp"

namespace host::tools {

struct FoundFile {
  std::string path;
  std::int64_t mtime_ms = 0;
  std::vector<GrepLine> lines;  // the texts kept (content mode only)
  std::uint64_t matched = 0;    // matching lines read
  std::uint64_t cut = 0;        // of them, those cut
  std::uint64_t undecided = 0;  // lines the pattern could not be decided on
  bool via_link = false;        // reached through a link of its own name
};

class LeadingFiles {
 public:
  LeadingFiles(GrepMode mode, std::size_t head_limit) : mode_(mode), head_limit_(head_limit) {}

  // Whether a file of this time and path could still be in the answer.
  bool may_lead(std::int64_t mtime_ms, std::string_view path) const;
  // A file with matching or undecided lines.
  void add(FoundFile file);
  // The files kept, newest first; ties by path.
  std::vector<FoundFile> take();

 private:
  struct Rank {
    std::int64_t mtime_ms;
    std::string path;
  };
  struct Newer {
    bool operator()(const Rank& a, const Rank& b) const;
  };
  // What the files kept add up to, as far as the answer's limits go.
  struct Totals {
    std::uint64_t lines = 0;
    std::uint64_t bytes = 0;  // kept text plus overhead, display paths not counted
    std::uint64_t files = 0;
  };
  Totals share(const FoundFile& file) const;
  // The answer stops within files adding up to this, whatever else is found.
  bool full(const Totals& t) const;

  const GrepMode mode_;
  const std::size_t head_limit_;
  mutable std::mutex mu_;
  std::map<Rank, FoundFile, Newer> files_;
  Totals totals_;
};

}  // namespace host::tools
