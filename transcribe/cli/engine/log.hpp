// The engine's log, caught so that a failure line can carry its messages.
#pragma once

#include <functional>
#include <string>

namespace transcribe::cli {

// Installs the catcher (once); warnings go to standard error as they come.
// The engine's other lines (timings, decoder steps) are dropped unless
// `verbose`, which the first call decides.
void catch_engine_log(bool verbose = false);

// From hold_engine_warnings to release_engine_warnings (around a run) the
// warnings are kept, and then printed as above, less those that `drop`
// takes (a fault the caller reports in its own line), unless `verbose`.
void hold_engine_warnings();
void release_engine_warnings(const std::function<bool(const std::string&)>& drop = {});

// The error messages since the last call, joined into one line.
std::string take_engine_errors();

}  // namespace transcribe::cli
