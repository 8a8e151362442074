#pragma once
// The one name every whole-file rewrite writes its new content under, beside the target:
// "<file name>.tmp-<pid>-<16 hex digits>", fresh for each write and created exclusively, so two
// writers of one file never meet in one temporary, and a start-up sweep can tell a temporary
// from everything else in a folder. The writer holds an advisory lock (flock) on it until it is
// renamed or removed: a temporary nobody holds is what a killed writer left.
#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"

namespace host::fs {

// A fresh temporary path for `target`. A long file name is cut so the temporary's name stays
// within the 255 bytes a name may have.
std::string temporary_path(const std::string& target);

struct Temporary {
  std::string path;
  std::unique_ptr<WritableFile> file;
};

// Creates a fresh temporary for `target` (never through a link, never over anything that has
// the name) and locks it, trying a new name on the rare clash. The lock goes with `file`: keep
// it until the temporary is renamed or removed.
Result<Temporary> create_temporary(Filesystem& fs, const std::string& target);

// The pid the name gives its writer when `name` has the temporary shape.
std::optional<pid_t> temporary_writer(std::string_view name);

// Removes the temporaries a killed writer left directly in root/relative: files (never links
// or folders) of the temporary shape, and files whose names `older_shape` recognises (what
// earlier versions wrote), that nobody holds locked, whatever pid their names give. Where the
// filesystem takes no locks, those whose named writer is this process or no longer runs. A
// folder on the way that is a link is not entered. For start-up, before this process writes
// anything. Answers how many went.
std::size_t sweep_temporaries(Filesystem& fs, const std::string& root, std::string_view relative,
                              const std::function<bool(std::string_view)>& older_shape = {});

}  // namespace host::fs
