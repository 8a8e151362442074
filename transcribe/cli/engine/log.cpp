#include "cli/engine/log.hpp"

#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "transcribe.h"

namespace transcribe::cli {
namespace {

struct Caught {
    std::mutex mu;
    std::string errors;
    std::set<std::string> warned;  // each warning once, not once per piece of audio
    bool verbose = false;
};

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
        if (!c.errors.empty()) c.errors += "; ";
        c.errors += text;
    } else if (level == TRANSCRIBE_LOG_LEVEL_WARN) {
        if (c.warned.insert(text).second) std::fprintf(stderr, "transcribe-cli: warning: %s\n", text.c_str());
    } else if (c.verbose && level != TRANSCRIBE_LOG_LEVEL_NONE) {
        std::fprintf(stderr, "transcribe-cli: engine: %s\n", text.c_str());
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

std::string take_engine_errors() {
    Caught& c = caught();
    std::lock_guard<std::mutex> lock(c.mu);
    std::string out;
    out.swap(c.errors);
    return out;
}

}  // namespace transcribe::cli
