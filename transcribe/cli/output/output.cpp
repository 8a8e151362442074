/*
 * Turns the options into a set of checked write targets, then carries each result to its place.
 * plan() ends in one of three states: a list of per-input targets, a single output (a descriptor
 * written in place, or a temporary waiting to be renamed), or neither, which means standard
 * output. add() reads that state to write at once or to gather text in pending_, and only a single
 * output needs finish() afterwards. Files go through reserve_beside and commit, so a target is
 * untouched until its full text is on disk. When a write fails, the text falls back to standard
 * output unless that is what failed.
 */
#include "cli/output/output.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>

#include "cli/output/replace_file.hpp"

namespace transcribe::cli {
namespace {

namespace fs = std::filesystem;

// Has no default label, so a compiler with switch warnings on reports a Format that gains no case
// here. Text leaves the switch and takes the final return.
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

// stat follows links, so a link to a folder counts as one; a path that is missing or cannot be
// reached gives false.
bool is_folder(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Refuses an output that is one of the files read (the model or an input),
// by device and inode, so that links and descriptors count as well.
std::expected<void, std::string> not_read(const std::string& shown, const struct stat& st, const Options& options,
                                          const char* would = "replace") {
    // "-" has no path to look up, so the file behind standard input is compared through its
    // descriptor. A file that cannot be examined counts as different, and its own error is not
    // raised here.
    const auto same = [&](const std::string& read) {
        struct stat other {};
        const int got = read == "-" ? ::fstat(STDIN_FILENO, &other) : ::stat(read.c_str(), &other);
        return got == 0 && other.st_dev == st.st_dev && other.st_ino == st.st_ino;
    };
    const auto refuse = [&](const char* what, const std::string& read) {
        return std::unexpected(shown + " is the " + what + " " + read +
                               ", which the output would " + would);
    };
    if (same(options.model)) return refuse("model", options.model);
    if (!options.speakers.empty() && same(options.speakers)) return refuse("model", options.speakers);
    for (const std::string& file : options.files)
        if (same(file)) return refuse("input", file);
    return {};
}

// Refuses a target that exists as anything but a regular file, or that is
// one of the files read.
std::expected<void, std::string> check_target(const std::string& shown, const std::string& target,
                                              const Options& options) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
        // A target that does not exist yet is fine, since the rename creates it. Any other
        // failure, such as a parent that may not be searched, stops the plan.
        if (errno == ENOENT) return {};
        return std::unexpected(shown + ": " + std::strerror(errno));
    }
    if (!S_ISREG(st.st_mode))
        return std::unexpected(shown + " is " + kind_of(st.st_mode) + ", not a file the output can replace");
    return not_read(shown, st, options);
}

// What -o writes where it is rather than replaces: a file cannot be renamed
// over these. A block device stays refused: it holds a file system.
bool written_in_place(mode_t mode) { return S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode); }

// Opens a device, named pipe or socket for writing: a named pipe's open
// waits for its reader, as a shell's redirection waits.
std::expected<int, std::string> open_in_place(const std::string& path, const struct stat& st) {
    if (S_ISSOCK(st.st_mode)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        // The path must leave room for its closing zero byte: with a 108-byte sun_path, 107 bytes
        // fit and 108 are refused. The copy below relies on this, as it takes size() + 1 bytes.
        if (path.size() >= sizeof addr.sun_path) return std::unexpected(std::strerror(ENAMETOOLONG));
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0) return std::unexpected(std::strerror(errno));
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
            // Saved first because close may overwrite errno.
            const int err = errno;
            ::close(fd);
            return std::unexpected(std::strerror(err));
        }
        return fd;
    }
    // No O_CREAT, so a path that vanished since the check fails instead of becoming a plain file.
    // O_NOCTTY keeps a terminal device from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(std::strerror(errno));
    // What was opened must be what was checked, not a file put there since.
    struct stat now {};
    if (::fstat(fd, &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino) {
        ::close(fd);
        return std::unexpected("it was replaced while it was opened");
    }
    return fd;
}

// Compares device and inode rather than descriptor numbers, so another descriptor on the same file
// or terminal counts too. If either cannot be examined the answer is false, and the fallback to
// standard output is still tried.
bool same_as_stdout(int fd) {
    struct stat a {}, b {};
    return ::fstat(fd, &a) == 0 && ::fstat(STDOUT_FILENO, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The flush makes a full disk or closed pipe show up here, while the caller can still report it;
// fwrite alone may only fill the buffer.
bool to_stdout(const std::string& text) {
    return std::fwrite(text.data(), 1, text.size(), stdout) == text.size() && std::fflush(stdout) == 0;
}

}  // namespace

std::expected<Output, std::string> Output::plan(const Options& options) {
    Output o;
    std::string dir = options.out_dir;
    // A folder given to -o takes precedence over out_dir, and out_ and target_ then stay empty.
    if (!options.out.empty() && is_folder(options.out)) dir = options.out;
    if (!dir.empty()) {
        if (!is_folder(dir)) return std::unexpected(dir + ": no such folder");
        // A probe proves the folder takes files before any work.
        auto probe = reserve_beside((fs::path(dir) / "probe").string());
        if (!probe) return std::unexpected(probe.error());
        // Must go before another temporary is made: the signal handler remembers a single path.
        discard(*probe);
        std::set<std::string> taken;
        for (const std::string& file : options.files) {
            // The input's own extension is kept, so a.wav and a.mp3 become a.wav.json and
            // a.mp3.json and do not clash. Standard input becomes stdin.json.
            const std::string name = file == "-" ? std::string("stdin") : fs::path(file).filename().string();
            const std::string shown = (fs::path(dir) / (name + "." + extension(options.format))).string();
            auto target = link_target(shown);
            if (!target) return std::unexpected(shown + ": " + target.error());
            std::error_code ec;
            // Two spellings of one target must compare equal, and weakly_canonical accepts a last
            // part that does not exist yet. With x/a.wav and y/a.wav both lead to a.wav.json, so
            // the second insert fails and the plan is refused. If the path cannot be resolved, the
            // followed link itself is compared.
            const fs::path full = fs::weakly_canonical(*target, ec);
            if (!taken.insert(ec ? *target : full.string()).second)
                return std::unexpected("two inputs would both be written to " + shown);
            if (auto ok = check_target(shown, *target, options); !ok) return std::unexpected(ok.error());
            o.folder_targets_.push_back(*target);
        }
        return o;
    }
    if (options.out.empty()) return o;
    o.out_ = options.out;
    const std::string shown = options.out;
    auto where = destination(options.out);
    if (!where) return std::unexpected(shown + ": " + where.error());
    struct stat st {};
    if (where->descriptor >= 0) {
        // Fails when the descriptor is not open, so a wrong number is reported before any work.
        const int flags = ::fcntl(where->descriptor, F_GETFL);
        if (flags < 0 || ::fstat(where->descriptor, &st) != 0)
            return std::unexpected(shown + ": " + std::strerror(errno));
        if ((flags & O_ACCMODE) == O_RDONLY) return std::unexpected(shown + ": open only for reading");
        if (auto ok = not_read(options.out, st, options, "write into"); !ok) return std::unexpected(ok.error());
        o.fd_ = where->descriptor;
    } else if (::stat(where->path.c_str(), &st) == 0 && written_in_place(st.st_mode)) {
        if (auto ok = not_read(options.out, st, options, "write into"); !ok) return std::unexpected(ok.error());
        auto fd = open_in_place(where->path, st);
        if (!fd) return std::unexpected(shown + ": " + fd.error());
        o.fd_ = *fd;
        o.own_fd_ = true;
    } else {
        if (auto ok = check_target(options.out, where->path, options); !ok) return std::unexpected(ok.error());
        // Held open until finish(), or removed by the destructor if finish() is never called.
        auto temp = reserve_beside(where->path);
        if (!temp) return std::unexpected(shown + ": " + temp.error());
        o.target_ = where->path;
        o.reserved_ = temp->fd;
        o.reserved_path_ = temp->path;
    }
    if (o.fd_ >= 0) o.fd_is_stdout_ = same_as_stdout(o.fd_);
    return o;
}

Output::Output(Output&& other) noexcept
    : out_(std::move(other.out_)), target_(std::move(other.target_)), reserved_(other.reserved_),
      reserved_path_(std::move(other.reserved_path_)), fd_(other.fd_), own_fd_(other.own_fd_),
      fd_is_stdout_(other.fd_is_stdout_), folder_targets_(std::move(other.folder_targets_)),
      pending_(std::move(other.pending_)) {
    // The moved-from object must own nothing, or its destructor would remove the temporary and
    // close the descriptor the new object still uses. own_fd_ may stay set, as it counts only with
    // fd_ at 0 or above.
    other.reserved_ = -1;
    other.fd_ = -1;
    other.reserved_path_.clear();
}

Output::~Output() {
    Temporary t{reserved_, reserved_path_};
    if (t.fd >= 0) discard(t);
    if (own_fd_ && fd_ >= 0) ::close(fd_);
}

std::expected<void, std::string> Output::add(size_t index, const std::string& text) {
    if (per_input()) {
        // `index` must follow the order of options.files, from which plan() built this list; at()
        // throws when it is out of range.
        const std::string& target = folder_targets_.at(index);
        auto temp = reserve_beside(target);
        std::expected<void, std::string> written = temp ? commit(*temp, text, target) : std::unexpected(temp.error());
        if (written) return {};
        to_stdout(text);
        return std::unexpected("cannot write " + target + " (" + written.error() +
                               "); its output is on standard output");
    }
    if (!target_.empty() || fd_ >= 0) {
        // Results are joined in the order of the calls; `index` plays no part here.
        pending_ += text;
        return {};
    }
    if (!to_stdout(text))
        return std::unexpected(std::string("cannot write to standard output: ") + std::strerror(errno));
    return {};
}

std::expected<void, std::string> Output::finish() {
    if (fd_ >= 0) return finish_in_place();
    if (target_.empty()) return {};
    Temporary t{reserved_, reserved_path_};
    // The temporary now belongs to `t`, and commit closes and removes or renames it, so the
    // destructor must find nothing left to discard.
    reserved_ = -1;
    reserved_path_.clear();
    if (auto ok = commit(t, pending_, target_); !ok) {
        to_stdout(pending_);
        return std::unexpected("cannot write " + out_ + " (" + ok.error() +
                               "); the output is on standard output");
    }
    return {};
}

std::expected<void, std::string> Output::finish_in_place() {
    // Text still buffered in stdout has to go out before the direct write, which bypasses that
    // buffer and may reach the same file.
    std::fflush(stdout);
    bool written = write_all(fd_, pending_);
    int err = errno;
    // An owned descriptor is closed even after a failed write, but a close error is kept only if
    // the write succeeded, so the first cause is the one reported.
    if (own_fd_ && ::close(fd_) != 0 && written) {
        written = false;
        err = errno;
    }
    fd_ = -1;
    if (written) return {};
    const std::string what = "cannot write " + out_ + " (" + std::strerror(err) + ")";
    // Standard output itself failed: there is nowhere else to put it.
    if (fd_is_stdout_) return std::unexpected(what);
    // The whole text is repeated, even if part of it already reached the descriptor.
    to_stdout(pending_);
    return std::unexpected(what + "; the output is on standard output");
}

}  // namespace transcribe::cli
