#pragma once
// Holding every process a command starts, also those that leave its process group or session
// (setsid, double forks, nohup): the holder becomes the child sub-reaper, so an orphan of its
// tree comes back to it instead of to the system's init, and ending the tree ends them all.
// Used in the runner child and the terminal keeper, never in the host process itself: as a
// sub-reaper the host would inherit every orphan its children leave.
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <vector>

namespace host::platform {

// Orphaned descendants of this process are re-parented to it from now on.
bool become_subreaper();

// Every live process below this one, found through the parent links in /proc.
std::vector<pid_t> descendants();

// Called with each child reaped and its wait status.
using OnReaped = std::function<void(pid_t pid, int status)>;

// Reaps every child that has ended, without waiting; whether any child is still left.
bool reap_ended_children(const OnReaped& on_reaped);

// Ends the whole tree below this process: `first` to every descendant, up to `grace` for them
// to go, then SIGKILL until none is left. Every child is reaped.
void end_descendants(int first, std::chrono::milliseconds grace, const OnReaped& on_reaped);

}  // namespace host::platform
