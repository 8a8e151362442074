// A fuzz input read as a script: bytes, numbers and choices in order, zeros once it runs out,
// so every input, however short, is a whole script.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace transcribe::fuzz {

class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return at_ >= size_; }
  std::size_t left() const { return size_ - at_; }

  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }

  std::uint32_t u32() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(byte()) << (8 * i);
    return v;
  }

  // One of n choices (n > 0): a byte, or two where a byte cannot reach them all.
  std::size_t pick(std::size_t n) {
    if (n <= 1) return 0;
    std::size_t v = byte();
    if (n > 256) v = v | static_cast<std::size_t>(byte()) << 8;
    return v % n;
  }

  // Up to `most` bytes, the count first.
  std::string text(std::size_t most) {
    const std::size_t n = pick(most + 1);
    std::string s;
    for (std::size_t i = 0; i < n && !empty(); ++i) s.push_back(static_cast<char>(byte()));
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

}  // namespace transcribe::fuzz
