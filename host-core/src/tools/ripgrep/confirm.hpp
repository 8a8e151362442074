#pragma once
// rg opens files by name, so a file swapped for a link while it ran could have been read
// outside the root. Each hit is kept only when the file, opened beneath the approved root
// afterwards, still holds the reported line at its number.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/fs/beneath.hpp"

namespace host::tools::ripgrep_detail {

struct ReportedLine {
  std::uint64_t number = 0;  // from 1; 0 when rg did not say, which confirms nothing
  std::string_view bytes;    // the line as rg read it, without its line end
};

struct ConfirmedFile {
  std::int64_t mtime_ms = 0;  // of the file opened beneath the root
  std::vector<bool> holds;    // per reported line, in the order given
};

// Nothing when the path cannot be opened beneath its root as a regular file of one name.
std::optional<ConfirmedFile> confirm_lines(fs::Filesystem& fs, const fs::Beneath& at,
                                           const std::vector<ReportedLine>& lines);

}  // namespace host::tools::ripgrep_detail
