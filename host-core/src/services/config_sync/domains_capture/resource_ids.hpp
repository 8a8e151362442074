#pragma once
// Resources for many contents at once. Hashing and copying are most of a capture's cost, so
// contents are hashed on a few short-lived threads while the caller goes on reading the next
// ones; the results keep the order the contents were added in.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "services/config_sync/crypto/primitives.hpp"

namespace host::config_sync::domains_capture {

struct HashedContent {
  std::string id;
  std::vector<std::uint8_t> bytes;
};

class ResourceHasher {
 public:
  explicit ResourceHasher(const crypto::Key& vault_key);
  ~ResourceHasher();  // an unfinished batch is dropped, its helpers stopped
  ResourceHasher(const ResourceHasher&) = delete;
  ResourceHasher& operator=(const ResourceHasher&) = delete;

  // Takes the text; the resource is its `size` bytes from `at`. Answers the content's place.
  std::size_t add(std::string text, std::size_t at, std::size_t size);
  std::size_t add(std::string text);
  // A content the caller keeps alive and unmoved until finish.
  std::size_t add_view(std::string_view content);
  // Every content added, hashed, in the order added; this thread hashes what is left.
  std::vector<HashedContent> finish();

 private:
  struct Item {
    std::string owned;
    std::string_view content;  // in `owned`, or the caller's
    HashedContent hashed;
  };
  std::size_t push(Item item, std::size_t at, std::size_t size, bool owned);
  void work();
  // Hashes the next unclaimed item; false when none is left.
  bool hash_next(std::unique_lock<std::mutex>& lock);

  const crypto::Key& key_;
  const unsigned helpers_allowed_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> items_;  // a deque: adding never moves an item a helper is reading
  std::size_t next_ = 0;
  std::size_t bytes_ = 0, unclaimed_ = 0;
  unsigned waiting_ = 0;
  bool closing_ = false, stopping_ = false;
  std::vector<std::jthread> helpers_;
};

std::vector<HashedContent> hash_contents(const crypto::Key& vault_key, std::span<const std::string_view> contents);

// One content's resource, on the calling thread: its bytes copied and hashed piece by piece,
// each piece hashed while the copy has it in the cache.
HashedContent copy_hashed(const crypto::Key& vault_key, std::string_view content);

}  // namespace host::config_sync::domains_capture
