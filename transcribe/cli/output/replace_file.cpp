#include "cli/output/replace_file.hpp"

#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

namespace transcribe::cli {
namespace {

namespace fs = std::filesystem;

// What a new temporary takes at once: a folder too full for this fails
// before any work, not after it.
constexpr off_t kRoom = 64 * 1024;

// The one temporary alive at a time, for the signal handler to remove.
char g_live[PATH_MAX];
volatile sig_atomic_t g_has_live = 0;

void on_stop(int sig) {
    if (g_has_live) ::unlink(g_live);
    ::signal(sig, SIG_DFL);
    ::raise(sig);
}

void watch(const std::string& path) {
    static const bool installed = [] {
        for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
            struct sigaction sa {};
            sa.sa_handler = on_stop;
            sigemptyset(&sa.sa_mask);
            ::sigaction(sig, &sa, nullptr);
        }
        return true;
    }();
    (void)installed;
    g_has_live = 0;
    std::strncpy(g_live, path.c_str(), sizeof g_live - 1);
    g_has_live = 1;
}

void unwatch() { g_has_live = 0; }

std::string folder_of(const std::string& target) {
    const fs::path p(target);
    return p.has_parent_path() ? p.parent_path().string() : std::string(".");
}

// The descriptor `p` names when it is one of this process's own: the names
// bash takes in a redirection even where /dev lacks them, or an entry of
// this process's /proc fd folder, where /dev/fd and /proc/self/fd lead.
int own_descriptor(const fs::path& p) {
    const std::string name = p.filename().string();
    const std::string shown = p.lexically_normal().string();
    if (shown == "/dev/stdin") return 0;
    if (shown == "/dev/stdout") return 1;
    if (shown == "/dev/stderr") return 2;
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) return -1;
    if (p.parent_path().lexically_normal() == "/dev/fd") return std::stoi(name);
    char parent[PATH_MAX];
    const std::string folder = p.has_parent_path() ? p.parent_path().string() : std::string(".");
    if (::realpath(folder.c_str(), parent) == nullptr) return -1;
    const std::string own = "/proc/" + std::to_string(::getpid());
    const std::string folder_real(parent);
    if (folder_real != own + "/fd" && folder_real != own + "/task/" + std::to_string(::gettid()) + "/fd") return -1;
    return std::stoi(name);
}

// Follows the links from `path`, stopping at an own descriptor when asked.
std::expected<Destination, std::string> follow(const std::string& path, bool at_descriptors) {
    fs::path p(path);
    for (int hops = 0; hops < 40; ++hops) {
        if (const int fd = at_descriptors ? own_descriptor(p) : -1; fd >= 0) return Destination{p.string(), fd};
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return Destination{p.string(), -1};
        char buf[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), buf, sizeof buf - 1);
        if (n < 0) return std::unexpected(std::strerror(errno));
        const fs::path next(std::string(buf, static_cast<size_t>(n)));
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    return std::unexpected(std::strerror(ELOOP));
}

}  // namespace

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

std::expected<std::string, std::string> link_target(const std::string& path) {
    auto d = follow(path, false);
    if (!d) return std::unexpected(d.error());
    return d->path;
}

std::expected<Destination, std::string> destination(const std::string& path) { return follow(path, true); }

std::expected<Temporary, std::string> reserve_beside(const std::string& target) {
    const std::string folder = folder_of(target);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        if (errno == ENOENT) return std::unexpected("no such folder " + folder);
        return std::unexpected("cannot reach the folder " + folder + ": " + std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) return std::unexpected(folder + " is not a folder");
    Temporary t;
    t.path = (fs::path(folder) / ("." + fs::path(target).filename().string() + ".XXXXXX")).string();
    t.fd = ::mkstemp(t.path.data());
    if (t.fd < 0) return std::unexpected("cannot write in " + folder + ": " + std::strerror(errno));
    watch(t.path);
    if (const int err = ::posix_fallocate(t.fd, 0, kRoom); err != 0 && err != EOPNOTSUPP && err != EINVAL) {
        discard(t);
        return std::unexpected("cannot write in " + folder + ": " + std::strerror(err));
    }
    return t;
}

std::expected<void, std::string> commit(Temporary& temp, const std::string& text, const std::string& target) {
    // An existing file keeps its mode, as a redirection would keep it;
    // mkstemp makes 0600, and a new file gets what a plain create would.
    struct stat st {};
    mode_t mode = 0;
    if (::stat(target.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    const bool written = ::lseek(temp.fd, 0, SEEK_SET) == 0 && write_all(temp.fd, text) &&
                         ::ftruncate(temp.fd, static_cast<off_t>(text.size())) == 0 && ::fchmod(temp.fd, mode) == 0 &&
                         ::fsync(temp.fd) == 0;
    const int write_errno = errno;
    const int closed = ::close(temp.fd);
    temp.fd = -1;
    if (!written || closed != 0) {
        const int err = written ? errno : write_errno;
        discard(temp);
        return std::unexpected(std::strerror(err));
    }
    if (::rename(temp.path.c_str(), target.c_str()) != 0) {
        const int err = errno;
        discard(temp);
        return std::unexpected(std::strerror(err));
    }
    unwatch();
    temp.path.clear();
    // The rename itself lasts only once the folder is on disk.
    const int dir = ::open(folder_of(target).c_str(), O_RDONLY | O_DIRECTORY);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return {};
}

void discard(Temporary& temp) {
    if (temp.fd >= 0) ::close(temp.fd);
    temp.fd = -1;
    if (!temp.path.empty()) ::unlink(temp.path.c_str());
    unwatch();
    temp.path.clear();
}

}  // namespace transcribe::cli
