// The baseline child: answers every line on standard input with the same line, as soon
// as it is read, so its round trip is the cost of the pipes and the driver alone.
#include <unistd.h>

#include <cerrno>
#include <cstddef>

namespace {

bool write_all(const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::write(STDOUT_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

int main() {
  // Whole lines only: a line cut by the buffer's end waits for the rest.
  static char buf[1 << 16];
  std::size_t have = 0;
  for (;;) {
    ssize_t r = ::read(STDIN_FILENO, buf + have, sizeof buf - have);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return 0;
    have += static_cast<std::size_t>(r);
    std::size_t end = have;
    while (end > 0 && buf[end - 1] != '\n') --end;
    if (end == 0 && have == sizeof buf) end = have;  // a line longer than the buffer goes in pieces
    if (!write_all(buf, end)) return 1;
    for (std::size_t i = end; i < have; ++i) buf[i - end] = buf[i];
    have -= end;
  }
}
