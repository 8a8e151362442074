#include "cli/audio/bytes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace transcribe::cli {
namespace {

std::string os_reason(int err) {
    std::string s = std::strerror(err);
    if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
    return s;
}

std::string open_failure(int err) {
    if (err == ENOENT) return "no such file";
    return "cannot be read: " + os_reason(err);
}

std::string megabytes(int64_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f MB", static_cast<double>(n) / 1e6);
    return buf;
}

}  // namespace

int64_t stream_cap(double max_seconds) {
    constexpr double kBytesPerSecond = 48000.0 * 2 * 4;
    constexpr int64_t kFloor = int64_t{1} << 20;  // room for a header whatever the limit
    const double by_length = std::max(0.0, max_seconds) * kBytesPerSecond;
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
    const double by_memory = pages > 0 && page > 0 ? static_cast<double>(pages) * static_cast<double>(page) / 4 : 4e9;
    return std::max(kFloor, static_cast<int64_t>(std::min(by_length, by_memory)));
}

std::expected<AudioBytes, std::string> AudioBytes::open(const std::string& path, double max_seconds) {
    AudioBytes b;
    if (path == "-") {
        b.fd_ = 0;
    } else {
        b.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (b.fd_ < 0) return std::unexpected(open_failure(errno));
        b.owned_ = true;
    }
    struct stat st{};
    if (::fstat(b.fd_, &st) != 0) return std::unexpected(open_failure(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected("is a folder, not an audio file");
    if (S_ISREG(st.st_mode)) {
        const off_t at = ::lseek(b.fd_, 0, SEEK_CUR);
        b.base_ = at > 0 && at <= st.st_size ? at : 0;
        b.size_ = st.st_size - b.base_;
    } else {
        // A pipe or a device: read it all, up to what memory is meant to hold.
        const int64_t cap = stream_cap(max_seconds);
        constexpr size_t kChunk = size_t{1} << 20;
        for (;;) {
            const size_t at = b.memory_.size();
            b.memory_.resize(at + kChunk);
            const ssize_t got = ::read(b.fd_, b.memory_.data() + at, kChunk);
            if (got < 0 && errno == EINTR) {
                b.memory_.resize(at);
                continue;
            }
            if (got < 0) return std::unexpected(open_failure(errno));
            b.memory_.resize(at + static_cast<size_t>(got));
            if (got == 0) break;
            if (static_cast<int64_t>(b.memory_.size()) > cap)
                return std::unexpected("the stream passes " + megabytes(cap) +
                                       ", the most held in memory; give it as a file");
        }
        b.memory_.shrink_to_fit();
        b.size_ = static_cast<int64_t>(b.memory_.size());
        if (b.owned_) ::close(b.fd_);
        b.fd_ = -1;
        b.owned_ = false;
    }
    if (b.size_ == 0) return std::unexpected("is empty, not an audio file");
    return b;
}

AudioBytes AudioBytes::of_memory(std::string bytes) {
    AudioBytes b;
    b.memory_ = std::move(bytes);
    b.size_ = static_cast<int64_t>(b.memory_.size());
    return b;
}

AudioBytes::AudioBytes(AudioBytes&& other) noexcept
    : fd_(other.fd_), owned_(other.owned_), base_(other.base_), size_(other.size_), memory_(std::move(other.memory_)),
      failure_(std::move(other.failure_)) {
    other.fd_ = -1;
    other.owned_ = false;
}

AudioBytes::~AudioBytes() {
    if (owned_) ::close(fd_);
}

size_t AudioBytes::read(int64_t pos, void* dst, size_t n) const {
    if (pos < 0 || pos >= size_ || n == 0) return 0;
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - pos));
    if (fd_ < 0) {
        std::memcpy(dst, memory_.data() + pos, n);
        return n;
    }
    size_t done = 0;
    while (done < n) {
        const off_t at = base_ + pos + static_cast<int64_t>(done);
        const ssize_t got = ::pread(fd_, static_cast<char*>(dst) + done, n - done, at);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            if (!failure_) failure_ = "cannot be read: " + os_reason(errno);
            break;
        }
        if (got == 0) break;  // the file shrank under us
        done += static_cast<size_t>(got);
    }
    return done;
}

std::string AudioBytes::read(int64_t pos, size_t n) const {
    std::string s(n, '\0');
    s.resize(read(pos, s.data(), n));
    return s;
}

}  // namespace transcribe::cli
