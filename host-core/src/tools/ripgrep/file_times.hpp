#pragma once
// The last-write times of many files at once. rg reports thousands of matching files in a
// large search; read in turn by the thread that reads rg's output, their times held it back
// while rg waited on a full pipe.
#include <cstdint>
#include <span>
#include <string>

#include "core/fs/fs.hpp"

namespace host::tools::ripgrep_detail {

// out[i] = the time of paths[i] (links followed), the epoch when it cannot be read; read on a
// few threads when there are many.
void read_file_times(fs::Filesystem& fs, std::span<const std::string* const> paths, std::span<std::int64_t> out);

}  // namespace host::tools::ripgrep_detail
