#pragma once
// Message positions by a 64-bit hash of their id, in one flat array probed linearly: an index of
// 100,000 messages is built with one cache miss per line, not a node allocation and two misses.
// Several positions may share a hash (the caller confirms a hit against the file).
#include <algorithm>
#include <cassert>
#include <cstdint>
#include <utility>
#include <vector>

namespace host::transcripts {

class PositionTable {
 public:
  // Calls `fn(position)` for each position stored under `hash`, until it returns true.
  template <typename Fn>
  bool any_of(std::uint64_t hash, Fn&& fn) const {
    if (slots_.empty()) return false;
    for (std::size_t i = home(hash);; i = (i + 1) & mask()) {
      const Slot& s = slots_[i];
      if (s.position == kEmpty) return false;
      if (s.hash == hash && fn(static_cast<std::size_t>(s.position))) return true;
    }
  }
  bool contains(std::uint64_t hash) const {
    return any_of(hash, [](std::size_t) { return true; });
  }
  void insert(std::uint64_t hash, std::size_t position) {
    if ((size_ + 1) * 2 > slots_.size()) grow();
    place(hash, position);
    ++size_;
  }
  std::size_t size() const { return size_; }
  // Room for `n` positions without growing, in one array of its final size.
  void reserve(std::size_t n) {
    std::size_t want = slots_.empty() ? 64 : slots_.size();
    while ((n + 1) * 2 > want) want *= 2;
    if (want != slots_.size()) resize(want);
  }
  // Starts loading the slot where `hash` is looked for.
  void prefetch(std::uint64_t hash) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[home(hash)]);
  }

  // Equal when they hold the same pairs, however the arrays were grown.
  friend bool operator==(const PositionTable& a, const PositionTable& b) { return a.pairs() == b.pairs(); }

 private:
  static constexpr std::uint64_t kEmpty = ~std::uint64_t{0};
  struct Slot {
    std::uint64_t hash = 0;
    std::uint64_t position = kEmpty;
  };

  std::size_t mask() const { return slots_.size() - 1; }
  // The id hash can be weak in its low bits (it may be the identity of a short id's bytes).
  std::size_t home(std::uint64_t hash) const {
    return static_cast<std::size_t>((hash * 0x9E3779B97F4A7C15ull) >> 20) & mask();
  }
  void place(std::uint64_t hash, std::size_t position) {
    std::size_t i = home(hash);
    while (slots_[i].position != kEmpty) i = (i + 1) & mask();
    slots_[i] = Slot{hash, position};
  }
  void grow() { resize(slots_.empty() ? 64 : slots_.size() * 2); }
  void resize(std::size_t n) {
    std::vector<Slot> old = std::move(slots_);
    slots_.assign(n, Slot{});
    assert((slots_.size() & mask()) == 0);
    for (const Slot& s : old)
      if (s.position != kEmpty) place(s.hash, static_cast<std::size_t>(s.position));
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs() const {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    out.reserve(size_);
    for (const Slot& s : slots_)
      if (s.position != kEmpty) out.emplace_back(s.hash, s.position);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::vector<Slot> slots_;
  std::size_t size_ = 0;
};

}  // namespace host::transcripts
