#include "cli/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace transcribe::cli {
namespace {

std::string failure(const std::string& what, const std::string& path, int err) {
    return what + " " + path + ": " + std::strerror(err);
}

bool write_all(int fd, const std::string& text) {
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (n == 0) errno = EIO;
            return false;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    return true;
}

}  // namespace

std::expected<void, std::string> Output::add(const std::string& text) {
    if (to_file()) {
        pending_ += text;
        return {};
    }
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0)
        return std::unexpected(std::string("cannot write to standard output: ") + std::strerror(errno));
    return {};
}

std::expected<void, std::string> Output::finish() {
    if (!to_file()) return {};
    const std::filesystem::path target(path_);
    const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
    std::string temp = (folder / ("." + target.filename().string() + ".XXXXXX")).string();
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) return std::unexpected(failure("cannot write beside", path_, errno));
    // mkstemp makes the file 0600; the result gets what a plain create would.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const bool written = write_all(fd, pending_) && ::fchmod(fd, 0666 & ~mask) == 0 && ::fsync(fd) == 0;
    const int write_errno = errno;
    if (::close(fd) != 0 || !written) {
        const int err = written ? errno : write_errno;
        ::unlink(temp.c_str());
        return std::unexpected(failure("cannot write", temp, err));
    }
    if (::rename(temp.c_str(), path_.c_str()) != 0) {
        const int err = errno;
        ::unlink(temp.c_str());
        return std::unexpected(failure("cannot rename into", path_, err));
    }
    // The rename itself lasts only once the folder is on disk.
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

}  // namespace transcribe::cli
