#pragma once
// The corner shape of the shell's native window, as the shell asks for it.
#include <cstdint>
#include <string>

#include "core/records/codec.hpp"

namespace host::records {

// The texts are judged by the window request, not here: any handle and preference decode.
struct SetNativeCornerPreferenceParams {
  std::string nativeHandle;
  std::uint32_t ownerPid = 0;
  std::string preference;
  friend bool operator==(const SetNativeCornerPreferenceParams&, const SetNativeCornerPreferenceParams&) = default;
};

template <>
struct RecordTraits<SetNativeCornerPreferenceParams> {
  using R = SetNativeCornerPreferenceParams;
  static constexpr std::string_view name = "SetNativeCornerPreferenceParams";
  static inline const auto fields = std::tuple{
      required("nativeHandle", &R::nativeHandle),
      required("ownerPid", &R::ownerPid),
      required("preference", &R::preference),
  };
};

struct CornerPreferenceAnswer {
  bool rounded = false;
};

template <>
struct RecordTraits<CornerPreferenceAnswer> {
  using R = CornerPreferenceAnswer;
  static constexpr std::string_view name = "CornerPreferenceAnswer";
  static inline const auto fields = std::tuple{required("rounded", &R::rounded)};
};

inline FromValue<SetNativeCornerPreferenceParams> deserialize_set_native_corner_preference_params(const Json& v) {
  return decode_value<SetNativeCornerPreferenceParams>(v);
}

}  // namespace host::records
