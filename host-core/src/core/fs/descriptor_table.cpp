/*
 * Unshares the calling thread's descriptor table, then closes the ranges between the descriptors
 * to keep.
 */
#include "core/fs/descriptor_table.hpp"

#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>

namespace host::fs {

bool own_descriptor_table(std::initializer_list<int> keep) {
  if (::unshare(CLONE_FILES) != 0) return false;
  std::vector<int> kept;
  for (int fd : keep) {
    if (fd > 2) kept.push_back(fd);
  }
  std::sort(kept.begin(), kept.end());
  unsigned from = 3;
  for (int fd : kept) {
    const auto at = static_cast<unsigned>(fd);
    // Sorted order makes each gap start after the last kept descriptor: keeping 5 and 9 closes
    // 3-4, 6-8, then 10 upwards.
    if (at > from) ::close_range(from, at - 1, 0);
    from = std::max(from, at + 1);
  }
  ::close_range(from, UINT_MAX, 0);
  return true;
}

}  // namespace host::fs
