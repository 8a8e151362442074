#include "core/platform/native_window.hpp"

namespace host::platform {
namespace {

class NoWindows final : public NativeWindows {
 public:
  bool is_window(std::uint64_t) override { return false; }
  std::uint32_t owner_process(std::uint64_t) override { return 0; }
  std::int32_t set_corner_preference(std::uint64_t, std::uint32_t) override { return -1; }
};

}  // namespace

NativeWindows& native_windows() {
  static NoWindows windows;
  return windows;
}

}  // namespace host::platform
