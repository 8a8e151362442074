#pragma once
// window.setNativeCornerPreference: rounded or square corners for one of the shell's own
// windows. The window must belong to the shell process named by YORL_VODE_ELECTRON_PID,
// both as the request claims and as the window manager says.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/error/error.hpp"
#include "core/platform/native_window.hpp"
#include "core/records/window.hpp"

namespace host::window {

// {"rounded": bool}, or the refusal (INVALID_PARAMS, UNAUTHORIZED or INTERNAL).
Result<nlohmann::json> set_native_corner_preference(const nlohmann::json& params,
                                                    platform::NativeWindows& windows = platform::native_windows());
// The same, for params already decoded.
Result<nlohmann::json> set_native_corner_preference(const records::SetNativeCornerPreferenceParams& params,
                                                    platform::NativeWindows& windows = platform::native_windows());

// The window checks and the attribute call; nothing, or the failure's text.
std::optional<std::string> apply_native_corner_preference(platform::NativeWindows& windows, std::uint64_t handle,
                                                          std::uint32_t expected_pid, bool rounded);

// An optional "+" and then only decimal digits, within the type and not zero.
std::optional<std::uint64_t> parse_nonzero_decimal(std::string_view text, std::uint64_t max);

}  // namespace host::window
