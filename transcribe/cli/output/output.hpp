// Where the results go: standard output as each file ends; one file (-o)
// replaced whole at the end, or written at the end where it is when -o
// names a descriptor of ours, a device, a named pipe or a socket; or, with
// -O DIR (or -o naming a folder), a file per input, each replaced when its
// input ends. Its errors hold the names as given: the caller prints them
// through shown_name.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "cli/args/args.hpp"

namespace transcribe::cli {

class Output {
public:
    // Checks every target before any work, so that nothing is lost after
    // it: none may be an input or the model (links and descriptors
    // included), and a file's folder must take a file now. A target that is
    // a symbolic link is written through to what it names. -o's descriptor
    // must be open for writing; its device, named pipe or socket is opened
    // now; a block device is refused. -O's files must be regular files.
    static std::expected<Output, std::string> plan(const Options& options);

    Output(Output&&) noexcept;
    Output& operator=(Output&&) = delete;
    ~Output();

    // The output of input `index`: on standard output at once, into the
    // input's own file at once (-O), or kept for finish() (-o). When the
    // file cannot be written the text goes to standard output instead and
    // the error names the file.
    std::expected<void, std::string> add(size_t index, const std::string& text);

    // -o: writes beside OUT, flushes and renames over it, so that a reader
    // sees the old file or the whole new one; a descriptor, device, named
    // pipe or socket is written where it is. Call it only when some input
    // gave a result: otherwise OUT is left as it was.
    std::expected<void, std::string> finish();

    bool per_input() const { return !folder_targets_.empty(); }

private:
    Output() = default;
    std::expected<void, std::string> finish_in_place();
    std::string out_;                          // -o as given, for messages
    std::string target_;                       // -o's file, links followed
    int reserved_ = -1;                        // -o's temporary, made at plan()
    std::string reserved_path_;
    int fd_ = -1;                              // -o's descriptor, device, pipe or socket
    bool own_fd_ = false;                      // opened here, so closed here
    bool fd_is_stdout_ = false;                // no other place to put it on failure
    std::vector<std::string> folder_targets_;  // -O: one per input
    std::string pending_;
};

}  // namespace transcribe::cli
