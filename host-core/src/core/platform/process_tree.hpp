#pragma once
// Holding every process a command starts, also those that leave its process group or session
// (setsid, double forks, nohup) or keep changing their id (fork, then the parent exits): the
// holder becomes the child sub-reaper, so an orphan of its tree comes back to it instead of to
// the system's init, and ending the tree stops each process where it stands before anything is
// killed, walking the tree again until a walk meets nobody new. A stopped process starts
// nothing and does not exit, so a tree that forks faster than it can be listed cannot outrun
// the walk. The runner child and the terminal keeper hold their trees so; the host holds the
// orphans of a runner or keeper that died.
#include <sys/types.h>

#include <chrono>
#include <functional>

namespace host::platform {

// Orphaned descendants of this process are re-parented to it from now on.
bool become_subreaper();

// Called with each child reaped and its wait status.
using OnReaped = std::function<void(pid_t pid, int status)>;

// Reaps every child that has ended, without waiting; whether any child is still left.
bool reap_ended_children(const OnReaped& on_reaped);

// Ends the whole tree below this process: `first` to every descendant, up to `grace` for them
// to go, then every process left is stopped and killed until no child is left. Every child is
// reaped.
void end_descendants(int first, std::chrono::milliseconds grace, const OnReaped& on_reaped);

// For a process that holds its own starts by their ids (the host): the children that came to it
// as orphans of a tree whose holder died are stopped and killed with everything below them, and
// reaped. Its own starts stay: those in its session, and the session leaders that run this
// same program (runners and keepers, alive or not yet reaped). Gives up after `limit`.
void end_adopted_orphans(std::chrono::milliseconds limit);

}  // namespace host::platform
