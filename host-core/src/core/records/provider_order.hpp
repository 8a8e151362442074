#pragma once
// One move in the order of the model providers: `id` goes just before or after `targetId`.
#include <string>

#include "core/records/codec.hpp"
#include "core/records/enumerations.hpp"

namespace host::records {

struct ProviderReorderInput {
  std::string id;
  std::string targetId;
  Placement placement = Placement::before;
  friend bool operator==(const ProviderReorderInput&, const ProviderReorderInput&) = default;
};

template <>
struct RecordTraits<ProviderReorderInput> {
  using R = ProviderReorderInput;
  static constexpr std::string_view name = "ProviderReorderInput";
  static inline const auto fields = std::tuple{
      required("id", &R::id),
      required("targetId", &R::targetId),
      required("placement", &R::placement),
  };
};

}  // namespace host::records
