#pragma once
// The real filesystem's operations below an approved root (Filesystem::*_at).
#include "core/fs/beneath.hpp"

namespace host::fs::beneath_real {

// How a path is resolved from the root's handle: openat2 with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS, falling back to one O_NOFOLLOW openat a folder where the kernel has no
// openat2; or always folder by folder (so tests reach the fallback on any kernel).
enum class Resolve { openat2, by_folder };

// A descriptor of the path opened with `flags` (O_CLOEXEC added); a link anywhere below the
// root fails with ELOOP.
Result<int> open_fd(const Beneath& at, int flags, unsigned mode, Resolve how = Resolve::openat2);

Result<std::unique_ptr<ReadableFile>> open_read(const Beneath& at, Resolve how = Resolve::openat2);

// The same, from a handle of at.root held open by the caller (hold_root) instead of opening
// the root by name each time; the handle stays the caller's.
Result<int> hold_root(const std::string& root);
Result<int> open_fd_from(int root, const Beneath& at, int flags, unsigned mode, Resolve how = Resolve::openat2);
Result<std::unique_ptr<ReadableFile>> open_read_from(int root, const Beneath& at, Resolve how = Resolve::openat2);
Result<std::vector<DirEntry>> list_dir_from(int root, const Beneath& at, Resolve how = Resolve::openat2);
// A regular file only, told by one fstat of the open handle, which is handed back with it.
Result<OpenedFile> open_file_from(int root, const Beneath& at, Resolve how = Resolve::openat2);
// Types from the listing's own d_type (an lstat only where it says nothing); no times or sizes.
Result<std::vector<DirEntry>> list_types_from(int root, const Beneath& at, Resolve how = Resolve::openat2);
Result<std::unique_ptr<WritableFile>> open_write(const Beneath& at, WriteOpen open, unsigned mode,
                                                 Resolve how = Resolve::openat2);
Status make_dirs(const Beneath& at, unsigned mode);
Result<std::vector<DirEntry>> list_dir(const Beneath& at, Resolve how = Resolve::openat2);
FileInfo stat(const Beneath& at, Resolve how = Resolve::openat2);
Status unlink(const Beneath& at, Resolve how = Resolve::openat2);
Status rename(const Beneath& from, const Beneath& to, Resolve how = Resolve::openat2);

}  // namespace host::fs::beneath_real
