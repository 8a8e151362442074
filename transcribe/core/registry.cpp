// Lookups over the architecture records.
#include <cstring>

#include "core/model.hpp"

namespace transcribe {

// The comparison is exact, and the first record with the name wins.
const ArchOps* find_arch_ops(const char* name) {
  if (name == nullptr) return nullptr;
  for (const ArchOps* ops : arch_records())
    if (ops->name != nullptr && std::strcmp(ops->name, name) == 0) return ops;
  return nullptr;
}

// Zero never matches, so a record whose own_file_magic is 0 cannot claim a file that starts with
// four zero bytes.
const ArchOps* find_arch_by_file_magic(uint32_t magic) {
  if (magic == 0) return nullptr;
  for (const ArchOps* ops : arch_records())
    if (ops->own_file_magic == magic && ops->load_own_file != nullptr) return ops;
  return nullptr;
}

}  // namespace transcribe
