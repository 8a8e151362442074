#pragma once
// Short-lived threads for one batch of work; no pool is kept between batches.
#include <cstddef>
#include <functional>

namespace host::base {

// How many threads `work` units deserve at `per_thread` units each, at most `max_threads` and
// never more than the machine's cores; at least one.
unsigned threads_for(std::size_t work, std::size_t per_thread, unsigned max_threads);

// item(i) once for every i below `count`, on `threads` threads (the caller's among them, which
// takes item 0), each claiming the next unclaimed index. Returns once every item is done; what
// an item threw is then thrown here. A helper that gets a core late is not waited for: the
// others claim its share, and it ends finding nothing left.
void run_items(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& item);

// part(k) once for every k in [0, parts), each on a thread of its own where one starts in time;
// part 0 on the caller. A batch never fails for want of threads.
void run_parts(unsigned parts, const std::function<void(unsigned)>& part);

}  // namespace host::base
