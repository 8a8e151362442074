// The engine's log, caught so that a failure line can carry its messages.
#pragma once

#include <string>

namespace transcribe::cli {

// Installs the catcher (once); warnings go to standard error as they come.
// The engine's other lines (timings, decoder steps) are dropped unless
// `verbose`, which the first call decides.
void catch_engine_log(bool verbose = false);

// The error messages since the last call, joined into one line.
std::string take_engine_errors();

}  // namespace transcribe::cli
