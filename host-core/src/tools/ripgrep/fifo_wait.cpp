#include "tools/ripgrep/fifo_wait.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace host::tools::ripgrep_detail {
namespace {

// The kernel function a sleeping thread waits in, from /proc/<pid>/task/<tid>/wchan.
std::string wait_channel(const std::string& task_dir) {
  const int fd = ::open((task_dir + "/wchan").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[128];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The waits of a FIFO's open (for the other side) and of a read of a pipe ("pipe_read", or
// "anon_pipe_read" on newer kernels). rg reads no pipe of its own: its input is the null
// device; the writes of its output wait elsewhere.
bool is_fifo_wait(std::string_view channel) {
  return channel == "wait_for_partner" || channel == "fifo_open" || channel.ends_with("pipe_read");
}

}  // namespace

bool waits_on_fifo(pid_t pid) {
  const std::string task = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(task.c_str());
  if (!dir) return false;
  bool waits = false;
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
    if (is_fifo_wait(wait_channel(task + "/" + e->d_name))) {
      waits = true;
      break;
    }
  }
  ::closedir(dir);
  return waits;
}

}  // namespace host::tools::ripgrep_detail
