// Collects the engine's log lines while it lives.
#pragma once

#include <string>
#include <vector>

#include "transcribe.h"

namespace transcribe::whisper::test {

// Installs itself as the engine's log sink for its lifetime and stores the lines in order of
// arrival; contains matches a whole line, logged a part of one. The destructor clears the sink and
// does not restore an earlier one, so captures should not overlap.
class LogCapture {
public:
    struct Line {
        int32_t level;
        std::string text;
    };
    LogCapture() { transcribe_log_set(&LogCapture::sink, this); }
    ~LogCapture() { transcribe_log_set(nullptr, nullptr); }
    const std::vector<Line>& lines() const { return lines_; }
    bool contains(const std::string& text) const {
        for (const auto& l : lines_)
            if (l.text == text) return true;
        return false;
    }

private:
    static void sink(int32_t level, const char* text, void* self) {
        // Builds a std::string, so the line outlives the caller's buffer.
        static_cast<LogCapture*>(self)->lines_.push_back({level, text});
    }
    std::vector<Line> lines_;
};

// Whether some captured line holds `text`.
inline bool logged(const LogCapture& log, const std::string& text) {
    for (const auto& l : log.lines())
        if (l.text.find(text) != std::string::npos) return true;
    return false;
}

}  // namespace transcribe::whisper::test
