// Standard error shut while a decoder runs: mpg123 prints its own notes
// ("Note: Trying to resync...", "Warning: Xing stream size off...") there,
// and libsndfile gives no way to turn them off. The reader's own line says
// what a user needs of a damaged file. Only for code no other thread runs
// beside.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

namespace transcribe::cli {

class QuietStderr {
public:
    QuietStderr() {
        static const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null < 0) return;
        std::fflush(stderr);
        saved_ = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (saved_ >= 0) ::dup2(null, STDERR_FILENO);
    }
    ~QuietStderr() {
        if (saved_ < 0) return;
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;

private:
    int saved_ = -1;
};

}  // namespace transcribe::cli
