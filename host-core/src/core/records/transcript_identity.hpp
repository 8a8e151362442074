#pragma once
// Small records that recognise a session-file line without decoding all of it.
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"

namespace host::records {

struct Identity {
  std::string id;
};

template <>
struct RecordTraits<Identity> {
  static constexpr std::string_view name = "Identity";
  static inline const auto fields = std::tuple{required("id", &Identity::id)};
};

// One block of a tool message.
struct CallIdentity {
  std::optional<std::string> callId;
};

template <>
struct RecordTraits<CallIdentity> {
  static constexpr std::string_view name = "CallIdentity";
  static inline const auto fields = std::tuple{optional("callId", &CallIdentity::callId)};
};

struct ToolIdentity {
  std::string role;
  std::vector<CallIdentity> blocks;
};

template <>
struct RecordTraits<ToolIdentity> {
  static constexpr std::string_view name = "ToolIdentity";
  static inline const auto fields = std::tuple{
      required("role", &ToolIdentity::role),
      required("blocks", &ToolIdentity::blocks),
  };
};

}  // namespace host::records
