#pragma once
// rg takes a file's type from the directory listing and skips FIFOs it lists, but a file that
// turns into a FIFO after rg listed it is opened for reading, and that open waits for a writer
// that never comes. A thread of the search blocked so is released: the FIFO is opened for
// writing for a moment, without blocking, so rg's open returns and its first read meets the
// end; the FIFO is searched as an empty file and nothing is ever written into it. Nothing
// but a FIFO is ever opened for writing.
#include <sys/types.h>

namespace host::tools::ripgrep_detail {

// Releases every thread of `pid` (a child of this process) that waits in an open of a FIFO;
// how many. Where the system does not let this process look at its child's calls, none.
int release_fifo_opens(pid_t pid);

}  // namespace host::tools::ripgrep_detail
