/*
 * Settles the destination of the results before any work is done, then delivers them there. plan()
 * chooses between a folder with one file per input, a single named file and standard output, and
 * refuses targets that cannot or must not be replaced. add() writes a folder's file or standard
 * output at once, but only collects text for a named file, which finish() then commits in one go.
 * Between plan() and finish() the object owns the temporary reserved for that file. When a file
 * cannot be written, its text goes to standard output and the call still returns an error.
 */
#include "cli/output.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "cli/replace_file.hpp"
#include "cli/utf8.hpp"

namespace transcribe::cli {
namespace {

namespace fs = std::filesystem;

const char* extension(Format f) {
    switch (f) {
        case Format::json: return "json";
        case Format::srt: return "srt";
        case Format::vtt: return "vtt";
        case Format::text: break;
    }
    return "txt";
}

const char* kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    if (S_ISFIFO(mode)) return "a named pipe";
    if (S_ISSOCK(mode)) return "a socket";
    return "not a regular file";
}

// stat follows symbolic links, so a link to a folder counts as one; a path that cannot be examined
// does not.
bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Refuses a target that exists as anything but a regular file, or that is
// one of the files read (the model or an input, by device and inode).
std::expected<void, std::string> check_target(const std::string& shown, const std::string& target,
                                              const Options& options) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        // A target that does not exist yet is fine; any other failure, such as a parent folder
        // without search permission, is refused here.
        if (errno == ENOENT) return {};
        return std::unexpected(valid_utf8(shown) + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode))
        return std::unexpected(valid_utf8(shown) + " is " + kind_of(st.st_mode) + ", not a file the output can replace");
    const auto same = [&](const std::string& read) {
        struct stat other {};
        // For "-" the descriptor itself is examined, so `< talk.srt` with talk.srt as the output
        // is caught as well. Comparing inodes also catches hard links and other spellings of a
        // path.
        const int got = read == "-" ? ::fstat(STDIN_FILENO, &other) : ::stat(read.c_str(), &other);
        return got == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
    };
    const auto refuse = [&](const char* what, const std::string& read) {
        return std::unexpected(valid_utf8(shown) + " is the " + what + " " + valid_utf8(read) +
                               ", which the output would replace");
    };
    if (same(options.model)) return refuse("model", options.model);
    for (const std::string& file : options.files)
        if (same(file)) return refuse("input", file);
    return {};
}

bool to_stdout(const std::string& text) {
    // The flush makes a full disk or closed pipe show up here, while the caller can still report
    // it, and not at exit.
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

}  // namespace

std::expected<Output, std::string> Output::plan(const Options& options) {
    Output o;
    std::string dir = options.out_dir;
    // An existing folder given as the output file takes the place of out_dir.
    if (!options.out.empty() && is_folder(options.out)) dir = options.out;
    if (!dir.empty()) {
        if (!is_folder(dir)) return std::unexpected(valid_utf8(dir) + ": no such folder");
        // A probe proves the folder takes files before any work.
        auto probe = reserve_beside((fs::path(dir) / "probe").string());
        if (!probe) return std::unexpected(valid_utf8(probe.error()));
        discard(*probe);
        std::set<std::string> taken;
        for (const std::string& file : options.files) {
            const std::string name = file == "-" ? std::string("stdin") : fs::path(file).filename().string();
            // The input's own extension stays: talk.wav as srt becomes talk.wav.srt, so talk.mp3
            // beside it does not collide. a/talk.wav and b/talk.wav do, and are refused below.
            const std::string shown = (fs::path(dir) / (name + "." + extension(options.format))).string();
            auto target = link_target(shown);
            if (!target) return std::unexpected(valid_utf8(shown) + ": " + target.error());
            std::error_code ec;
            // weakly_canonical also accepts a path whose last part does not exist yet, so two
            // spellings of one new file compare equal. If it fails, the target is compared as it
            // stands.
            const fs::path full = fs::weakly_canonical(*target, ec);
            if (!taken.insert(ec ? *target : full.string()).second)
                return std::unexpected("two inputs would both be written to " + valid_utf8(shown));
            if (auto ok = check_target(shown, *target, options); !ok) return std::unexpected(ok.error());
            // Pushed in the order of options.files, because add() looks its target up by the
            // input's index.
            o.folder_targets_.push_back(*target);
        }
        return o;
    }
    // target_ stays empty here, which is how add() and finish() recognise standard output.
    if (options.out.empty()) return o;
    o.out_ = options.out;
    auto target = link_target(options.out);
    if (!target) return std::unexpected(valid_utf8(options.out) + ": " + target.error());
    if (auto ok = check_target(options.out, *target, options); !ok) return std::unexpected(ok.error());
    // Reserved last, once every check has passed, so no early return leaves a temporary behind; a
    // folder that takes no files fails now and not after the transcription.
    auto temp = reserve_beside(*target);
    if (!temp) return std::unexpected(valid_utf8(options.out) + ": " + valid_utf8(temp.error()));
    o.target_ = *target;
    o.reserved_ = temp->fd;
    o.reserved_path_ = temp->path;
    return o;
}

Output::Output(Output&& other) noexcept
    : out_(std::move(other.out_)), target_(std::move(other.target_)), reserved_(other.reserved_),
      reserved_path_(std::move(other.reserved_path_)), folder_targets_(std::move(other.folder_targets_)),
      pending_(std::move(other.pending_)) {
    // Moving an int only copies it. Without this reset the moved-from object's destructor would
    // discard the temporary that the new owner still needs.
    other.reserved_ = -1;
    other.reserved_path_.clear();
}

// Reached with a live descriptor when finish() was never called, for instance because no input
// gave a result; the temporary goes and the target is left untouched.
Output::~Output() {
    Temporary t{reserved_, reserved_path_};
    if (t.fd >= 0) discard(t);
}

std::expected<void, std::string> Output::add(size_t index, const std::string& text) {
    if (per_input()) {
        // at() throws on an index beyond the planned inputs.
        const std::string& target = folder_targets_.at(index);
        auto temp = reserve_beside(target);
        std::expected<void, std::string> written = temp ? commit(*temp, text, target) : std::unexpected(temp.error());
        if (written) return {};
        to_stdout(text);
        return std::unexpected("cannot write " + valid_utf8(target) + " (" + written.error() +
                               "); its output is on standard output");
    }
    if (!target_.empty()) {
        pending_ += text;
        return {};
    }
    if (!to_stdout(text))
        return std::unexpected(std::string("cannot write to standard output: ") + std::strerror(errno));
    return {};
}

std::expected<void, std::string> Output::finish() {
    if (target_.empty()) return {};
    Temporary t{reserved_, reserved_path_};
    // The reservation is given up before the commit, so the destructor will not discard it again,
    // however the commit ends.
    reserved_ = -1;
    reserved_path_.clear();
    if (auto ok = commit(t, pending_, target_); !ok) {
        to_stdout(pending_);
        return std::unexpected("cannot write " + valid_utf8(out_) + " (" + ok.error() +
                               "); the output is on standard output");
    }
    return {};
}

}  // namespace transcribe::cli
