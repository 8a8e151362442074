#pragma once
// At start-up, before anything is written: the temporaries that a host killed in the middle of
// a rewrite left in the folders of the data folder where the host rewrites files.
#include <string>

#include "core/fs/fs.hpp"

namespace host::state {

// Files only, never through a link, only names of the shapes the host writes (and wrote
// before every rewrite used one shape), and only those no live writer holds locked; folders
// that hold the user's own files are not looked at. Answers how many were removed.
std::size_t sweep_leftover_temporaries(fs::Filesystem& fs, const std::string& data_dir);

}  // namespace host::state
