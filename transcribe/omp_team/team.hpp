// The OpenMP entry points that ggml's CPU backend modules call (a team of threads
// per graph, a barrier after every node, one thread for a `single`), answered by
// our own thread team, linked into each module in place of the compiler's OpenMP
// runtime. GNU OpenMP takes its barrier's wait from the process environment once,
// when it loads, and offers no call to set it, so a library could only choose it
// by changing the environment of the program that loads it. Here the wait is ours:
// a waiting thread polls for a while, then sleeps in the kernel; one about to wait on
// the CPU a teammate was last seen on moves to another first, or sleeps at once.
//
// Each thread that starts a team keeps a pool of its own workers for its later
// teams; a worker the team does not need stays asleep, and the pool ends with the
// thread. A team started inside a team runs on the thread alone.
#pragma once

#include <cstdint>

namespace transcribe::omp_team {

// How many times a waiting thread polls (one pause instruction each, about 27 ns
// on a Zen 4 core, so some 0.8 ms) before it sleeps in the kernel. A thread woken
// from that sleep costs about 100 us here (more in a virtual machine, where the
// wake-up halts and resumes a virtual CPU), and a one-token decoder graph passes
// some 200 barriers: with 300 polls (8 us) every thread that waits for the slowest
// one sleeps, and Whisper base at 4 and 8 threads computed a token slower than one
// thread did; with 10000 polls 8 threads computed it 3.5 times as fast. In a
// virtual machine whose host was busy, 10000 were not enough: a wait past them put
// a thread to sleep, its wake-up made the others wait past theirs, and Moonshine
// tiny at a steady 8 threads took 4 to 13 s for a run one thread did in 1.8 s;
// with 30000 (0.8 ms) 8 threads did it in 0.6 s. The sleep still comes within a
// millisecond, so threads that wait on a busy machine hand their cores back, and
// the sessions' measured counts take fewer threads there.
inline constexpr uint64_t kSpins = 30000;
// While more threads compute in teams than the process may use cores, a waiting
// thread most likely waits for one that has no core: it sleeps almost at once.
inline constexpr uint64_t kCrowdedSpins = 100;

// The polls a wait starts now makes before it sleeps.
uint64_t spins_now();

// Threads now computing in teams, their starters included.
uint32_t threads_in_teams();

}  // namespace transcribe::omp_team
