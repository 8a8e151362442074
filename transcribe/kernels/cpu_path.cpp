/*
 * Keeps one atomic switch, off at start, and its setter.
 */
#include "kernels/cpu_path.hpp"

namespace transcribe::graph {

namespace cpu_path_detail {
std::atomic<bool> portable{false};
}  // namespace cpu_path_detail

// Relaxed order makes the store atomic but orders no other memory.
void force_portable_kernels(bool on) { cpu_path_detail::portable.store(on, std::memory_order_relaxed); }

}  // namespace transcribe::graph
