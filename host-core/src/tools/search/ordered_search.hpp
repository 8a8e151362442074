#pragma once
// Searches files on a few threads while their results are taken strictly in list order:
// workers run at most a short window ahead of the consumer, so a stop leaves few files
// opened in vain.
// Its worker threads live only for one search and are joined before it returns.
#include <cstddef>
#include <functional>
#include <vector>

#include "tools/search/grep_results.hpp"

namespace host::tools {

using FileSearch = std::function<std::vector<GrepLine>(std::size_t index)>;
// Takes the lines of file `index`; false stops the search.
using TakeLines = std::function<bool(std::size_t index, std::vector<GrepLine>& lines)>;

void search_in_order(std::size_t count, const FileSearch& search, const TakeLines& take);

}  // namespace host::tools
