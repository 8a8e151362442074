/*
 * Wraps a single flag as a JSON object; it starts as true, so a default-made answer reports
 * success and a failure has to be set.
 */
#pragma once
// {"ok": ...}, the answer many requests share.
#include "core/records/codec.hpp"

namespace host::records {

struct OkAnswer {
  bool ok = true;
  friend bool operator==(const OkAnswer&, const OkAnswer&) = default;
};

template <>
struct RecordTraits<OkAnswer> {
  using R = OkAnswer;
  static constexpr std::string_view name = "OkAnswer";
  static inline const auto fields = std::tuple{
      required("ok", &R::ok),
  };
};

}  // namespace host::records
