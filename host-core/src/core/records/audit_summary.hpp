#pragma once
// What the audit log keeps of a payload whose redacted text is too large.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"

namespace host::records {

struct AuditPayloadSummary {
  std::uint64_t originalBytes = 0;
  bool truncated = true;
  std::string type;  // "array", "object" or "value"
  std::optional<std::uint64_t> itemCount;           // arrays
  std::optional<std::vector<std::string>> fields;   // objects: the first member names
  friend bool operator==(const AuditPayloadSummary&, const AuditPayloadSummary&) = default;
};

template <>
struct RecordTraits<AuditPayloadSummary> {
  using R = AuditPayloadSummary;
  static constexpr std::string_view name = "AuditPayloadSummary";
  static inline const auto fields = std::tuple{
      required("originalBytes", &R::originalBytes),
      required("truncated", &R::truncated),
      required("type", &R::type),
      optional("itemCount", &R::itemCount),
      optional("fields", &R::fields),
  };
};

}  // namespace host::records
