#include "services/config_sync/domains_capture/resource_ids.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "services/config_sync/crypto/sealed.hpp"

namespace host::config_sync::domains_capture {
namespace {

constexpr unsigned kMaxThreads = 4;
// Below this much content per thread, starting one costs more than it saves.
constexpr std::size_t kBytesPerThread = 256 * 1024;

unsigned threads_for(std::span<const std::string_view> contents) {
  std::size_t total = 0;
  for (auto c : contents) total += c.size();
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const std::size_t by_size = total / kBytesPerThread;
  return static_cast<unsigned>(std::clamp<std::size_t>(by_size, 1, std::min({kMaxThreads, cores, unsigned(contents.size())})));
}

}  // namespace

std::vector<HashedContent> hash_contents(const crypto::Key& vault_key, std::span<const std::string_view> contents) {
  std::vector<HashedContent> out(contents.size());
  if (contents.empty()) return out;
  // Each worker claims the next content; sizes vary, so a shared cursor balances better than fixed slices.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < contents.size();)
      out[i] = {crypto::derive_resource_id(vault_key, contents[i]),
                std::vector<std::uint8_t>(contents[i].begin(), contents[i].end())};
  };
  std::vector<std::jthread> helpers;
  const unsigned threads = threads_for(contents);
  helpers.reserve(threads - 1);
  for (unsigned t = 1; t < threads; ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: the ones started and this one finish the batch
    }
  }
  work();
  for (auto& h : helpers) h.join();  // before the results leave: a helper may still be writing its last one
  return out;
}

}  // namespace host::config_sync::domains_capture
