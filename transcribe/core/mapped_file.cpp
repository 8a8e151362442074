#include "core/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "core/backend.hpp"

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22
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
  return std::unique_ptr<MappedFile>(new MappedFile(data, size));
}

MappedFile::~MappedFile() { ::munmap(data_, size_); }

}  // namespace transcribe
