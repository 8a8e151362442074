// A model file mapped into memory, so that its weights are used where the page
// cache holds them instead of being copied into memory of the model's own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace transcribe {

class MappedFile {
 public:
  // The whole of `path`, mapped copy-on-write (a write changes the model's copy of a page, never the
  // file) with its pages read in now; NULL where the file cannot be mapped or is empty.
  static std::unique_ptr<MappedFile> open(const std::string& path);

  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  uint8_t* data() const { return data_; }
  size_t size() const { return size_; }

 private:
  MappedFile(uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t* data_;
  size_t size_;
  // Asks the kernel, a large page at a time and behind the model's own work, to hold the file's
  // pages as large pages where it holds them as small ones; stopped before the unmapping.
  std::jthread gather_;
};

}  // namespace transcribe
