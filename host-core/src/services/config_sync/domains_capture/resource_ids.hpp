#pragma once
// Resources for many contents at once. Hashing and copying are most of a capture's cost, so a
// large batch is split over a few short-lived threads; the results keep the contents' order.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "services/config_sync/crypto/primitives.hpp"

namespace host::config_sync::domains_capture {

struct HashedContent {
  std::string id;
  std::vector<std::uint8_t> bytes;
};

std::vector<HashedContent> hash_contents(const crypto::Key& vault_key, std::span<const std::string_view> contents);

}  // namespace host::config_sync::domains_capture
