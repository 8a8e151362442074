#pragma once
// A debugging aid for finding where a request's time goes: with YORL_VODE_STAGE_TIMES set (to
// anything), the stages marked on a request's thread are timed and logged as one line when
// the request ends. Unset, every call is one test of a flag read once.
#include <chrono>
#include <string_view>

namespace host::logging::stage_times {

using Clock = std::chrono::steady_clock;

bool enabled();

// Starts the request's clock on this thread, `since` being when its line was read.
void begin(Clock::time_point since);
// The time since the last mark (or the start) goes to `stage`; a stage marked again adds up.
void mark(std::string_view stage);
// Writes the stages in the order first marked, with `what` in front, and clears them.
void finish(std::string_view what);

}  // namespace host::logging::stage_times
