// Files replaced whole: a temporary beside the target, written, flushed and
// renamed over it, so that a reader sees the old file or the whole new one.
#pragma once

#include <expected>
#include <string>

namespace transcribe::cli {

// The file a path ends at once its symbolic links are followed, as a shell's
// redirection would follow them (the last may not exist yet).
std::expected<std::string, std::string> link_target(const std::string& path);

// Where an output path leads: the file its links end at, or, when it names
// one of this process's open descriptors (/dev/stdout, /dev/stderr,
// /dev/fd/N, /proc/self/fd/N, or a link to one), that descriptor, which is
// written as the shell opened it: reopening it by name would truncate an
// appended file and fails for a pipe.
struct Destination {
    std::string path;
    int descriptor = -1;
};
std::expected<Destination, std::string> destination(const std::string& path);

// Writes all of `text` to `fd`, through short writes and interruptions.
bool write_all(int fd, const std::string& text);

// A temporary beside `target`, with some room already taken, which proves
// that the folder exists, is writable and is not full. Removed if the
// program is interrupted before it is renamed.
struct Temporary {
    int fd = -1;
    std::string path;
};
std::expected<Temporary, std::string> reserve_beside(const std::string& target);

// Writes `text` into the temporary, gives it the target's mode (or a new
// file's), flushes it and renames it over `target`; the temporary is gone
// afterwards either way. The error is the system's reason.
std::expected<void, std::string> commit(Temporary& temp, const std::string& text, const std::string& target);

// Removes a temporary that is not to be committed.
void discard(Temporary& temp);

}  // namespace transcribe::cli
