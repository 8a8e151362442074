// Where the results go: standard output as each file ends, or one file
// replaced whole at the end.
#pragma once

#include <expected>
#include <string>

namespace transcribe::cli {

class Output {
public:
    explicit Output(std::string path) : path_(std::move(path)) {}

    // Standard output gets the text at once; a named file only at finish().
    std::expected<void, std::string> add(const std::string& text);

    // Writes the named file beside itself, flushes it and renames it into
    // place, so that a reader sees the old file or the whole new one.
    std::expected<void, std::string> finish();

    bool to_file() const { return !path_.empty(); }

private:
    std::string path_;
    std::string pending_;
};

}  // namespace transcribe::cli
