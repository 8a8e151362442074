#pragma once
// A step's items built on a few short-lived threads once there is enough work to pay for them.
#include <cstddef>
#include <functional>

namespace host::config_sync::domains_capture {

// How many threads `work` units deserve at `per_thread` units each, at most `max_threads` and
// never more than the machine's cores; at least one.
unsigned threads_for(std::size_t work, std::size_t per_thread, unsigned max_threads);

// build(i) once for every i below `count`, on `threads` threads (the caller's among them), each
// claiming the next unbuilt index. Returns once every item is built; what an item threw is then
// thrown here.
void build_items(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& build);

}  // namespace host::config_sync::domains_capture
