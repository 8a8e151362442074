#pragma once
// Two small routines shared by the record users: cutting texts by characters, and the
// order of synchronised entities.
#include <cstddef>
#include <string>
#include <string_view>

namespace host::records {

// Appends the first `count` characters (Unicode scalar values, never split) of `source`
// to `out`, or all of it when it has fewer.
void push_first_chars(std::string& out, std::string_view source, std::size_t count);

// The order of synchronised entities: by domain, then by entity id, bytewise, a prefix
// first. For a stable sort, so entities with equal keys keep their order.
template <typename Entity>
bool entity_key_less(const Entity& a, const Entity& b) {
  auto bytes = [](const std::string& s) { return std::string_view(s); };
  if (bytes(a.domain) != bytes(b.domain)) return bytes(a.domain) < bytes(b.domain);
  return bytes(a.entityId) < bytes(b.entityId);
}

}  // namespace host::records
