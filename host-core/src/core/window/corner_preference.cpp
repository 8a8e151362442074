/*
 * Sets rounded or square corners on a native window, refusing at the first check that fails. The
 * JSON overload decodes the params and passes them to the typed one, which judges the texts, then
 * compares the claimed owner with the pid from the environment, and only then lets
 * apply_native_corner_preference touch the window. That function asks for the window's real owner
 * and compares it with the same pid. No state is kept between requests.
 */
#include "core/window/corner_preference.hpp"

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "core/records/window.hpp"

namespace host::window {
namespace {

constexpr std::uint32_t kCornerSquare = 1;
constexpr std::uint32_t kCornerRound = 2;

// Read on every request: the shell may set it only after the host started.
std::optional<std::uint32_t> electron_pid() {
  const char* raw = std::getenv("YORL_VODE_ELECTRON_PID");
  if (!raw) return std::nullopt;
  // Empty, zero, non-decimal or over 32 bits all read as no pid, so the cast below cannot cut a
  // value.
  auto pid = parse_nonzero_decimal(raw, std::numeric_limits<std::uint32_t>::max());
  if (!pid) return std::nullopt;
  return static_cast<std::uint32_t>(*pid);
}

}  // namespace

std::optional<std::uint64_t> parse_nonzero_decimal(std::string_view text, std::uint64_t max) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so value never passes max or wraps. With max 4294967295 and value
    // 429496729, digit 5 passes and digit 6 is refused. max must be at least 9, or max - digit
    // could wrap.
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Leading zeros are accepted, so "007" gives 7, but "000" ends here.
  if (value == 0) return std::nullopt;
  return value;
}

std::optional<std::string> apply_native_corner_preference(platform::NativeWindows& windows, std::uint64_t handle,
                                                          std::uint32_t expected_pid, bool rounded) {
  if (!windows.is_window(handle)) return "native window handle is not a live window";
  const std::uint32_t owner = windows.owner_process(handle);
  if (owner == 0) return "native window owner could not be read";
  if (owner != expected_pid) return "native window is not owned by the Electron process";
  const std::int32_t hr = windows.set_corner_preference(handle, rounded ? kCornerRound : kCornerSquare);
  if (hr < 0) {
    // Eight hex digits and the terminator; an hr of -2147024809 prints as 80070057.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08X", static_cast<std::uint32_t>(hr));
    return std::string("DwmSetWindowAttribute failed with HRESULT 0x") + hex;
  }
  return std::nullopt;
}

Result<nlohmann::json> set_native_corner_preference(const nlohmann::json& params, platform::NativeWindows& windows) {
  auto decoded = records::deserialize_set_native_corner_preference_params(params);
  if (!decoded) return std::unexpected(Error::invalid_params(std::move(decoded.error())));
  return set_native_corner_preference(*decoded, windows);
}

Result<nlohmann::json> set_native_corner_preference(const records::SetNativeCornerPreferenceParams& request,
                                                    platform::NativeWindows& windows) {
  const records::SetNativeCornerPreferenceParams* decoded = &request;
  auto handle = parse_nonzero_decimal(decoded->nativeHandle, std::numeric_limits<std::uint64_t>::max());
  if (!handle) return std::unexpected(Error::invalid_params("invalid native window handle"));
  const std::string& preference = decoded->preference;
  // The match is exact, so "Round" is refused, and past this point anything but "round" can be
  // taken as square.
  if (preference != "round" && preference != "square")
    return std::unexpected(Error::invalid_params("invalid native window corner preference"));
  auto shell_pid = electron_pid();
  if (!shell_pid) return std::unexpected(Error::unauthorized("Electron owner process is unavailable"));
  if (decoded->ownerPid != *shell_pid)
    return std::unexpected(Error::unauthorized("native window owner does not match Electron"));
  const bool rounded = preference == "round";
  if (auto failure = apply_native_corner_preference(windows, *handle, *shell_pid, rounded))
    return std::unexpected(Error::internal(std::move(*failure)));
  return records::encode(records::CornerPreferenceAnswer{rounded});
}

}  // namespace host::window
