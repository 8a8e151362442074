#pragma once
// Grep through the system's rg: located anew on every call, run once with --json output,
// its matches filtered by the denylist and assembled like the in-process searcher's.
// Whenever rg cannot be used the answer is "unavailable" and Grep searches in process.
// It keeps no state between calls and runs without the HostState lock; it never passes a
// denied file's lines through.
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/base/thread_safety.hpp"
#include "core/fs/fs.hpp"
#include "tools/search/grep_results.hpp"

namespace host::tools {

inline constexpr std::size_t kRipgrepOutputCap = 8388608;

// The program to run: none when YORL_VODE_DISABLE_RG is set (to anything), when
// YORL_VODE_RG names no existing file, or when no rg is on the PATH.
std::optional<std::string> locate_ripgrep(fs::Filesystem& fs);

// The argument vector of one search.
std::vector<std::string> ripgrep_arguments(fs::Filesystem& fs, const GrepSearchParams& params);

// The answer (without tags), or none when rg failed, ended with an error or waited on a FIFO
// (it is killed then). rg ends with the call: at `call_end` it is killed and the answer is
// none.
std::optional<GrepAnswer> search_with_ripgrep(fs::Filesystem& fs, const std::string& program,
                                              const GrepSearchParams& params, std::stop_token call_end = {})
    EXCLUDES(host_state_lock);

// locate_ripgrep, then search_with_ripgrep.
std::optional<GrepAnswer> find_ripgrep(fs::Filesystem& fs, const GrepSearchParams& params,
                                       std::stop_token call_end = {}) EXCLUDES(host_state_lock);

}  // namespace host::tools
