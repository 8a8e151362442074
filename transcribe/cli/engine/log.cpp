/*
 * Gathers the engine's log messages in one process-wide record and sorts them by level. Errors
 * pile up until take_engine_errors empties them, a warning is printed once per distinct text or
 * held between hold and release, and the other lines are printed in verbose mode. The log handler
 * and the functions that hold, release and take share one mutex, so a message cannot land half way
 * through a release.
 */
#include "cli/engine/log.hpp"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cli/text/utf8.hpp"
#include "transcribe.h"

namespace transcribe::cli {
namespace {

struct Caught {
    std::mutex mu;
    std::string errors;
    std::set<std::string> warned;  // each warning once, not once per piece of audio
    bool verbose = false;
    bool holding = false;
    std::vector<std::string> held;
};

void warn(Caught& c, const std::string& text) {
    // insert gives false for a text already seen. The set is not cleared between runs, so a repeat
    // in a later run stays silent too.
    if (c.warned.insert(text).second) std::fprintf(stderr, "transcribe-cli: warning: %s\n", shown_name(text).c_str());
}

Caught& caught() {
    static Caught c;
    return c;
}

void on_log(int32_t level, const char* message, void*) {
    if (message == nullptr) return;
    std::string text = message;
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    Caught& c = caught();
    std::lock_guard<std::mutex> lock(c.mu);
    if (level == TRANSCRIBE_LOG_LEVEL_ERROR) {
        // Errors "a" and then "b" are taken as "a; b".
        if (!c.errors.empty()) c.errors += "; ";
        c.errors += text;
    } else if (level == TRANSCRIBE_LOG_LEVEL_WARN) {
        if (c.holding) c.held.push_back(text);
        else warn(c, text);
    } else if (c.verbose && level != TRANSCRIBE_LOG_LEVEL_NONE) {
        std::fprintf(stderr, "transcribe-cli: engine: %s\n", shown_name(text).c_str());
    }
}

}  // namespace

void catch_engine_log(bool verbose) {
    static std::once_flag once;
    std::call_once(once, [verbose] {
        caught().verbose = verbose;
        transcribe_log_set(&on_log, nullptr);
    });
}

void hold_engine_warnings() {
    Caught& c = caught();
    std::lock_guard<std::mutex> lock(c.mu);
    c.holding = true;
}

void release_engine_warnings(const std::function<bool(const std::string&)>& drop) {
    Caught& c = caught();
    std::lock_guard<std::mutex> lock(c.mu);
    c.holding = false;
    // The mutex is held here and is not recursive, so drop must not call back into these
    // functions. A dropped text does not enter warned, so it can still be printed later.
    for (const std::string& text : c.held)
        if (c.verbose || !drop || !drop(text)) warn(c, text);
    c.held.clear();
}

std::string take_engine_errors() {
    Caught& c = caught();
    std::lock_guard<std::mutex> lock(c.mu);
    std::string out;
    out.swap(c.errors);
    return out;
}

}  // namespace transcribe::cli
