#pragma once
// The few window-manager calls the corner request makes, behind one interface so that the
// request's checks run here and tests can stand in for the windows.
#include <cstdint>

namespace host::platform {

class NativeWindows {
 public:
  virtual ~NativeWindows() = default;
  virtual bool is_window(std::uint64_t handle) = 0;
  // The id of the process that owns the window; 0 when it cannot be read.
  virtual std::uint32_t owner_process(std::uint64_t handle) = 0;
  // Sets the window's corner attribute (1 square, 2 round); an HRESULT, negative on failure.
  virtual std::int32_t set_corner_preference(std::uint64_t handle, std::uint32_t value) = 0;
};

// This machine's windows. The host owns no desktop windows on Linux, so no handle is live.
NativeWindows& native_windows();

}  // namespace host::platform
