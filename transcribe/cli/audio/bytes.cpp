/*
 * Serves bytes by position from a file, a pipe or a string in memory, so that readers can seek in
 * any of them. A regular file is read in place with pread; the other two live in a queue of
 * blocks. A stream is pulled only as far as a read asks, and blocks well behind the furthest read
 * are dropped unless hold_whole was called first. An error while reading is kept in failure_ and
 * the read comes back short, so a short count alone does not tell the end from a failure.
 */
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

// The first letter is lowered because the text follows a colon: "Permission denied" becomes
// "cannot be read: permission denied".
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

// Each block but the last is exactly this long; read finds a block by dividing the position by it.
constexpr size_t kBlock = size_t{1} << 20;
// What a stream keeps behind its furthest read: the longest Ogg page, which
// the end is checked by, and room to spare.
constexpr int64_t kTail = int64_t{1} << 18;
constexpr int64_t kFloor = int64_t{4} << 20;  // room for a header and a probe whatever the limit

// Falls back to 16 GiB where sysconf gives no answer.
int64_t physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGE_SIZE);
    return pages > 0 && page > 0 ? static_cast<int64_t>(pages) * page : int64_t{16} << 30;
}

// The product is held to 9e18 before the cast, as converting a double too large for int64_t is
// undefined. A negative limit counts as 0 and gives kFloor.
int64_t bytes_for(double max_seconds, double per_second) {
    return std::max(kFloor, static_cast<int64_t>(std::min(std::max(0.0, max_seconds) * per_second, 9e18)));
}

}  // namespace

// This is 384,000 bytes a second, so the 4 MiB floor decides for limits under about 11 s.
int64_t stream_cap(double max_seconds) { return bytes_for(max_seconds, 48000.0 * 2 * 4); }

// An hour asks for 230.4 MB here, cut to a quarter of the machine's memory if that is less, though
// not below kFloor.
int64_t held_cap(double max_seconds) {
    return std::min(bytes_for(max_seconds, 16000.0 * 4), std::max(kFloor, physical_memory() / 4));
}

std::expected<AudioBytes, std::string> AudioBytes::open(const std::string& path, double max_seconds) {
    AudioBytes b;
    if (path == "-") {
        b.fd_ = 0;
    } else {
        b.fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (b.fd_ < 0) return std::unexpected(open_failure(errno));
        // Set before the checks below, so that their error returns close the descriptor through
        // the destructor. Standard input stays unowned and open.
        b.owned_ = true;
    }
    struct stat st{};
    if (::fstat(b.fd_, &st) != 0) return std::unexpected(open_failure(errno));
    if (S_ISDIR(st.st_mode)) return std::unexpected("is a folder, not an audio file");
    if (S_ISREG(st.st_mode)) {
        // Standard input may be a file already partly read. At offset 40 of 100 bytes, base_ is 40
        // and size_ 60; a failed seek or an offset past the end counts from 0.
        const off_t at = ::lseek(b.fd_, 0, SEEK_CUR);
        b.base_ = at > 0 && at <= st.st_size ? at : 0;
        b.size_ = st.st_size - b.base_;
    } else {
        // A pipe or a device: read as it is asked for.
        b.stream_ = true;
        b.ended_ = false;
        b.max_seconds_ = max_seconds;
        b.cap_ = stream_cap(max_seconds);
        // Reading once here lets open itself refuse a stream that is empty or cannot be read.
        b.pull();
        if (b.failure_) return std::unexpected(*b.failure_);
        while (!b.ended_ && b.size_ == 0) b.pull();
        if (b.failure_) return std::unexpected(*b.failure_);
    }
    if (b.size_ == 0) return std::unexpected("is empty, not an audio file");
    return b;
}

AudioBytes AudioBytes::of_memory(std::string bytes) {
    AudioBytes b;
    b.size_ = static_cast<int64_t>(bytes.size());
    for (size_t at = 0; at < bytes.size(); at += kBlock) b.blocks_.push_back(bytes.substr(at, kBlock));
    return b;
}

AudioBytes::AudioBytes(AudioBytes&& other) noexcept
    : fd_(other.fd_), owned_(other.owned_), stream_(other.stream_), base_(other.base_),
      max_seconds_(other.max_seconds_), cap_(other.cap_), held_(other.held_), blocks_(std::move(other.blocks_)),
      first_(other.first_), size_(other.size_), furthest_(other.furthest_), ended_(other.ended_),
      keep_all_(other.keep_all_), failure_(std::move(other.failure_)) {
    // Only one object may own the descriptor, or it would be closed twice.
    other.fd_ = -1;
    other.owned_ = false;
}

AudioBytes::~AudioBytes() {
    if (owned_) ::close(fd_);
}

void AudioBytes::pull() const {
    if (ended_ || failure_) return;
    // A pipe may give less than asked, so a part-filled last block is topped up before a new one
    // is added.
    if (blocks_.empty() || blocks_.back().size() == kBlock) blocks_.emplace_back().reserve(kBlock);
    std::string& block = blocks_.back();
    const size_t at = block.size();
    block.resize(kBlock);
    ssize_t got = -1;
    do got = ::read(fd_, block.data() + at, kBlock - at);
    while (got < 0 && errno == EINTR);
    block.resize(at + static_cast<size_t>(std::max<ssize_t>(got, 0)));
    if (got < 0) failure_ = "cannot be read: " + os_reason(errno);
    if (got <= 0) {
        if (block.empty()) blocks_.pop_back();
        if (got == 0) ended_ = true;
        return;
    }
    size_ += got;
    // size_ counts all bytes received, dropped ones included, so letting blocks go does not put
    // off the cap.
    if (size_ > cap_)
        failure_ = held_ ? "the stream passes " + megabytes(cap_) + ", the most held in memory; give it as a file"
                         : "the stream passes " + megabytes(cap_) + " without ending, more than any audio within the " +
                               "limit takes (--max-duration); give it as a file";
    let_go();
}

// Blocks wholly behind the tail are dropped.
void AudioBytes::let_go() const {
    if (keep_all_) return;
    // Block 0 goes once furthest_ reaches 1,310,720, one block plus kTail. The last block stays,
    // since pull appends to it, and first_ keeps the number of the front block.
    while (blocks_.size() > 1 && (first_ + 1) * static_cast<int64_t>(kBlock) <= furthest_ - kTail) {
        blocks_.pop_front();
        ++first_;
    }
}

// Does nothing for files and memory. On a stream, call it before reads have gone far enough to
// drop block 0, which cannot be fetched again.
std::expected<void, std::string> AudioBytes::hold_whole() {
    if (!stream_) return {};
    held_ = true;
    keep_all_ = true;
    cap_ = held_cap(max_seconds_);
    while (!ended_ && !failure_) pull();
    if (failure_) return std::unexpected(*failure_);
    if (first_ > 0) return std::unexpected("cannot be read: the stream's start is gone");
    return {};
}

size_t AudioBytes::read(int64_t pos, void* dst, size_t n) const {
    if (pos < 0 || n == 0) return 0;
    if (stream_) {
        while (!ended_ && !failure_ && size_ < pos + static_cast<int64_t>(n)) pull();
        // Moved on only after the pulls, whose let_go would otherwise measure from the end of this
        // read and might drop blocks it is about to copy.
        furthest_ = std::max(furthest_, std::min(size_, pos + static_cast<int64_t>(n)));
    }
    if (pos >= size_) return 0;
    n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), size_ - pos));
    if (fd_ < 0 || stream_) {
        size_t done = 0;
        while (done < n) {
            const int64_t at = pos + static_cast<int64_t>(done);
            // With first_ at 1, position 3,000,000 lies in block 2, so k is 1 and off is 902,848.
            const int64_t k = at / static_cast<int64_t>(kBlock) - first_;
            if (k < 0 || k >= static_cast<int64_t>(blocks_.size())) break;  // let go
            const std::string& block = blocks_[static_cast<size_t>(k)];
            const size_t off = static_cast<size_t>(at % static_cast<int64_t>(kBlock));
            if (off >= block.size()) break;
            const size_t take = std::min(n - done, block.size() - off);
            std::memcpy(static_cast<char*>(dst) + done, block.data() + off, take);
            done += take;
        }
        return done;
    }
    size_t done = 0;
    while (done < n) {
        const off_t at = base_ + pos + static_cast<int64_t>(done);
        // pread takes its own offset and leaves the descriptor's alone; it may return less than
        // asked, hence the loop.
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
    // Cut to the bytes really read, so the string is shorter than n at the end or after a failure.
    s.resize(read(pos, s.data(), n));
    return s;
}

}  // namespace transcribe::cli
