#include "services/config_sync/domains_capture/resource_ids.hpp"

#include <algorithm>
#include <system_error>

#include "services/config_sync/crypto/sealed.hpp"

namespace host::config_sync::domains_capture {
namespace {

constexpr unsigned kMaxHelpers = 3;
// Each helper is started once this much more content has come; below it a thread costs more
// than it saves.
constexpr std::size_t kBytesPerThread = 256 * 1024;
// A waiting helper is woken once this much is waiting for it: a wake-up per content would cost
// the reading thread more than the hashing it hands on.
constexpr std::size_t kBytesPerWake = 128 * 1024;
// A piece small enough to stay in the first-level cache between its copy and its hashing.
constexpr std::size_t kCopyPiece = 16 * 1024;

}  // namespace

ResourceHasher::ResourceHasher(const crypto::Key& vault_key)
    // hardware_concurrency reads a system file each time: once per batch, not per content.
    : key_(vault_key), helpers_allowed_(std::min(kMaxHelpers, std::max(1u, std::thread::hardware_concurrency()) - 1)) {}

ResourceHasher::~ResourceHasher() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  helpers_.clear();  // joins
}

std::size_t ResourceHasher::add(std::string text, std::size_t at, std::size_t size) {
  return push(Item{std::move(text), {}, {}}, at, size, true);
}

std::size_t ResourceHasher::add(std::string text) {
  const std::size_t size = text.size();
  return add(std::move(text), 0, size);
}

std::size_t ResourceHasher::add_view(std::string_view content) {
  return push(Item{{}, content, {}}, 0, content.size(), false);
}

std::size_t ResourceHasher::push(Item item, std::size_t at, std::size_t size, bool owned) {
  std::size_t place = 0;
  bool start = false, wake = false;
  {
    std::lock_guard lock(mutex_);
    Item& kept = items_.emplace_back(std::move(item));
    // Only now is the text where it stays.
    if (owned) kept.content = std::string_view(kept.owned).substr(at, size);
    place = items_.size() - 1;
    bytes_ += size;
    unclaimed_ += size;
    start = helpers_.size() < helpers_allowed_ && bytes_ >= kBytesPerThread * (helpers_.size() + 1);
    wake = waiting_ > 0 && unclaimed_ >= kBytesPerWake;
  }
  if (start) {
    try {
      helpers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // no thread to be had: the ones started and finish() hash the batch
    }
  }
  if (wake) wake_.notify_one();
  return place;
}

bool ResourceHasher::hash_next(std::unique_lock<std::mutex>& lock) {
  if (stopping_ || next_ >= items_.size()) return false;
  Item& item = items_[next_++];
  unclaimed_ -= item.content.size();
  lock.unlock();
  item.hashed = copy_hashed(key_, item.content);
  std::string().swap(item.owned);
  item.content = {};
  lock.lock();
  return true;
}

void ResourceHasher::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (hash_next(lock)) continue;
    if (stopping_ || closing_) return;
    ++waiting_;
    wake_.wait(lock, [&] { return stopping_ || closing_ || unclaimed_ >= kBytesPerWake; });
    --waiting_;
  }
}

std::vector<HashedContent> ResourceHasher::finish() {
  {
    std::unique_lock lock(mutex_);
    closing_ = true;
    wake_.notify_all();
    while (hash_next(lock)) {
    }
  }
  helpers_.clear();  // joins: a helper may still be writing its last one
  std::vector<HashedContent> out;
  out.reserve(items_.size());
  for (auto& item : items_) out.push_back(std::move(item.hashed));
  items_.clear();
  next_ = bytes_ = unclaimed_ = 0;
  closing_ = false;
  return out;
}

HashedContent copy_hashed(const crypto::Key& vault_key, std::string_view content) {
  HashedContent out;
  out.bytes.reserve(content.size());
  crypto::ResourceIdHash hash(vault_key);
  for (std::size_t at = 0; at < content.size(); at += kCopyPiece) {
    const std::string_view piece = content.substr(at, kCopyPiece);
    // From bytes of the vector's own type, so the copy is one memmove and no zero fill.
    const auto* from = reinterpret_cast<const std::uint8_t*>(piece.data());
    out.bytes.insert(out.bytes.end(), from, from + piece.size());
    hash.update(piece);
  }
  out.id = hash.finish();
  return out;
}

std::vector<HashedContent> hash_contents(const crypto::Key& vault_key, std::span<const std::string_view> contents) {
  ResourceHasher hasher(vault_key);
  for (auto content : contents) hasher.add_view(content);
  return hasher.finish();
}

}  // namespace host::config_sync::domains_capture
