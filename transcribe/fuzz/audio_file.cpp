// The audio reader's ways in that audio_read skips: a file opened by its path, a FIFO read
// whole by its path, standard input as a pipe, and standard input as a regular file already
// partly read. Input: a byte for the way, a byte for the length limit, then the audio.
// Each way is read to its end or its first error, a block at a time.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/audio/bytes.hpp"
#include "cli/audio/reader.hpp"

namespace {

namespace fs = std::filesystem;
using transcribe::cli::AudioSource;

struct Paths {
  fs::path dir;
  std::string file, fifo;
  Paths() {
    dir = fs::temp_directory_path() / ("yorl-fuzz-audio-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    file = (dir / "audio").string();
    fifo = (dir / "fifo").string();
    if (::mkfifo(fifo.c_str(), 0600) != 0) std::abort();
    // A reader that stops early closes its end under the writer: a failed write, not a signal.
    std::signal(SIGPIPE, SIG_IGN);
  }
  ~Paths() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

const Paths& paths() {
  static const Paths p;
  return p;
}

void write_all(int fd, const std::string& bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
    if (n < 0) return;  // the reader is gone (EPIPE) or stopped at its cap
    at += static_cast<std::size_t>(n);
  }
}

void write_file(const std::string& path, const std::string& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr || std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size() || std::fclose(f) != 0)
    std::abort();
}

void drain(AudioSource& source) {
  std::vector<float> out;
  for (;;) {
    out.clear();
    auto got = source.read(4096, out);
    if (!got || *got == 0) break;
  }
  (void)source.shortfall();
  (void)source.header_seconds();
  (void)source.source_rate();
  (void)source.source_channels();
}

void open_and_drain(const std::string& path, double max_seconds) {
  auto source = AudioSource::open(path, 16000, max_seconds);
  if (source) drain(*source);
}

// Standard input replaced by `fd` for one open and read, then given back.
void as_stdin(int fd, double max_seconds) {
  const int saved = ::dup(0);
  if (saved < 0 || ::dup2(fd, 0) < 0) std::abort();
  ::close(fd);
  open_and_drain("-", max_seconds);
  if (::dup2(saved, 0) < 0) std::abort();
  ::close(saved);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Paths& p = paths();
  if (size < 2) return 0;
  const std::uint8_t way = data[0], limit = data[1];
  std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  // Short limits keep each input's work small: a header may promise hours.
  const double limits[] = {0.25, 1, 4, 10};
  const double max_seconds = limits[limit % 4];
  // A stream past the most held in memory, from the audio over and over.
  if ((limit & 0x80) != 0 && !bytes.empty() && (way % 6 == 1 || way % 6 == 2)) {
    const auto cap = static_cast<std::size_t>(transcribe::cli::stream_cap(max_seconds));
    std::string big;
    big.reserve(cap + bytes.size());
    while (big.size() <= cap) big += bytes;
    bytes = std::move(big);
  }

  switch (way % 6) {
    case 0:
      write_file(p.file, bytes);
      open_and_drain(p.file, max_seconds);
      break;
    case 1: {
      // The FIFO opens for reading only once a writer opens it, and the other way round.
      std::thread writer([&] {
        const int fd = ::open(p.fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) std::abort();
        write_all(fd, bytes);
        ::close(fd);
      });
      open_and_drain(p.fifo, max_seconds);
      writer.join();
      break;
    }
    case 2: {
      int fds[2];
      if (::pipe2(fds, O_CLOEXEC) != 0) std::abort();
      std::thread writer([&] {
        write_all(fds[1], bytes);
        ::close(fds[1]);
      });
      as_stdin(fds[0], max_seconds);  // closes the read end, so a writer still writing stops
      writer.join();
      break;
    }
    case 3: {
      // A file given as standard input that something read part of first.
      write_file(p.file, bytes);
      const int fd = ::open(p.file.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) std::abort();
      const std::size_t skip = bytes.empty() ? 0 : (limit >> 2) % (bytes.size() + 1) % 32;
      if (::lseek(fd, static_cast<off_t>(skip), SEEK_SET) < 0) std::abort();
      as_stdin(fd, max_seconds);
      break;
    }
    case 4: open_and_drain(p.dir.string(), max_seconds); break;
    default: open_and_drain((p.dir / "missing").string(), max_seconds); break;
  }
  return 0;
}
