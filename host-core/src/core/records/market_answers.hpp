#pragma once
// The answer of market.refresh: what the fetched catalog says of itself.
#include <cstdint>
#include <optional>
#include <string>

#include "core/records/codec.hpp"

namespace host::records {

// The texts the catalog lacks are null.
struct MarketRefreshAnswer {
  std::optional<std::string> homepage;
  std::optional<std::string> name;
  std::uint64_t pluginCount = 0;
  std::string provider;
  std::string sourceUrl;
  std::optional<std::string> updatedAt;
  friend bool operator==(const MarketRefreshAnswer&, const MarketRefreshAnswer&) = default;
};

template <>
struct RecordTraits<MarketRefreshAnswer> {
  using R = MarketRefreshAnswer;
  static constexpr std::string_view name = "MarketRefreshAnswer";
  static inline const auto fields = std::tuple{
      nullable("homepage", &R::homepage),
      nullable("name", &R::name),
      required("pluginCount", &R::pluginCount),
      required("provider", &R::provider),
      required("sourceUrl", &R::sourceUrl),
      nullable("updatedAt", &R::updatedAt),
  };
};

}  // namespace host::records
