#include "core/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

#include "core/backend.hpp"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
#endif
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25
#endif

namespace transcribe {
namespace {

// Maps the pages now, from a few threads: a model's first graph should not pay a
// fault for every page it reads, and a file not yet in the page cache is read in
// by several requests at once. On kernels without MADV_POPULATE_READ the pages
// come in at their first use instead.
void populate(uint8_t* data, size_t size) {
  constexpr size_t kPage = 4096, kSlice = size_t{64} << 20;
  const size_t slices = (size + kSlice - 1) / kSlice;
  const size_t n = std::min<size_t>({slices, 4, static_cast<size_t>(usable_cores())});
  auto run = [&](size_t first) {
    for (size_t s = first; s < slices; s += n) {
      const size_t begin = s * kSlice, len = std::min(kSlice, size - begin);
      madvise(data + begin, (len + kPage - 1) / kPage * kPage, MADV_POPULATE_READ);
    }
  };
  std::vector<std::jthread> workers;
  for (size_t t = 1; t < n; ++t) workers.emplace_back(run, t);
  run(0);
}

// The page cache may hold parts of a file in small pages (as it was written, or read in); a
// decoder step streaming weights from them pays a TLB walk every 4 KiB. MADV_COLLAPSE makes
// large pages of them once, for this mapping and every later one while the file stays cached.
// The first time it copies the file's small pages, some 0.6 s for 500 MB, so it runs on a
// thread of the lowest priority while the model is in use.
void gather(std::stop_token stop, uint8_t* data, size_t size) {
#if defined(__linux__)
  setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
  constexpr size_t kLarge = size_t{2} << 20;
  const auto begin = reinterpret_cast<uintptr_t>(data);
  for (uintptr_t at = (begin + kLarge - 1) & ~(kLarge - 1); at + kLarge <= begin + size; at += kLarge) {
    if (stop.stop_requested()) return;
    // EINVAL: a kernel without it; stop there.
    if (madvise(reinterpret_cast<void*>(at), kLarge, MADV_COLLAPSE) != 0 && errno == EINVAL) return;
  }
#else
  (void)stop, (void)data, (void)size;
#endif
}

}  // namespace

std::unique_ptr<MappedFile> MappedFile::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st {};
  void* p = MAP_FAILED;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0);
  ::close(fd);
  if (p == MAP_FAILED) return nullptr;
  auto* data = static_cast<uint8_t*>(p);
  const auto size = static_cast<size_t>(st.st_size);
  populate(data, size);
  std::unique_ptr<MappedFile> file(new MappedFile(data, size));
  file->gather_ = std::jthread(gather, data, size);
  return file;
}

MappedFile::~MappedFile() {
  if (gather_.joinable()) {
    gather_.request_stop();
    gather_.join();
  }
  ::munmap(data_, size_);
}

}  // namespace transcribe
