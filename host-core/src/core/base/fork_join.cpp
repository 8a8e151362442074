#include "core/base/fork_join.hpp"

#include <system_error>
#include <thread>
#include <vector>

namespace host::base {

void run_parts(unsigned parts, const std::function<void(unsigned)>& part) {
  if (parts == 0) return;
  std::vector<unsigned> left;
  {
    std::vector<std::jthread> threads;
    threads.reserve(parts - 1);
    for (unsigned k = 1; k < parts; ++k) {
      try {
        threads.emplace_back([&part, k] { part(k); });
      } catch (const std::system_error&) {
        left.push_back(k);
      }
    }
    part(0);
    for (unsigned k : left) part(k);
  }  // the threads join here, before their results are read
}

}  // namespace host::base
