#pragma once
// One file a session's agent wrote or edited, as the shell gets it.
#include <optional>
#include <string>

#include "core/records/codec.hpp"

namespace host::records {

struct ArtifactRecord {
  std::string session_id;
  std::optional<std::string> session_title;
  std::string path;
  std::string op;
  std::string updated_at;  // RFC 3339 text
  friend bool operator==(const ArtifactRecord&, const ArtifactRecord&) = default;
};

template <>
struct RecordTraits<ArtifactRecord> {
  using R = ArtifactRecord;
  static constexpr std::string_view name = "ArtifactRecord";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::session_id),
      nullable("sessionTitle", &R::session_title),
      required("path", &R::path),
      required("op", &R::op),
      required("updatedAt", &R::updated_at),
  };
};

}  // namespace host::records
