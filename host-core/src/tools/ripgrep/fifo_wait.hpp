#pragma once
// rg takes a file's type from the directory listing and skips the FIFOs it lists, but a file
// that turns into a FIFO after rg listed it is opened for reading: the open waits for a writer
// that may never come, and with one rg would read what was meant for another reader. Such a
// search is given up (rg is killed) and Grep searches in process, which opens every file
// without waiting and reads regular files only.
#include <sys/types.h>

namespace host::tools::ripgrep_detail {

// Whether a thread of `pid` (a child of this process) waits on a FIFO: in its open, for a
// writer, or in a read of it. False where the system does not say what a thread waits in.
bool waits_on_fifo(pid_t pid);

}  // namespace host::tools::ripgrep_detail
