#pragma once
// The answers of the permissions.* requests that are not a bare {"ok": true}.
#include <optional>
#include <string>
#include <vector>

#include "core/records/codec.hpp"
#include "core/records/review.hpp"

namespace host::records {

// {"requests": [...]}: the waiting calls, oldest first.
struct PendingPermissionsAnswer {
  std::vector<PermissionRequest> requests;
};

// How a tool call would be judged now; `decision` is null when the user would be asked.
struct PermissionEvaluation {
  std::optional<std::string> decision;
  std::string risk;
  bool externalPathPermission = false;
};

// {"grants": [...]}: the tool names allowed for the rest of a session, in the order of first grant.
struct SessionGrantsAnswer {
  std::vector<std::string> grants;
};

template <>
struct RecordTraits<PendingPermissionsAnswer> {
  using R = PendingPermissionsAnswer;
  static constexpr std::string_view name = "PendingPermissionsAnswer";
  static inline const auto fields = std::tuple{
      required("requests", &R::requests),
  };
};

template <>
struct RecordTraits<PermissionEvaluation> {
  using R = PermissionEvaluation;
  static constexpr std::string_view name = "PermissionEvaluation";
  static inline const auto fields = std::tuple{
      nullable("decision", &R::decision),
      required("risk", &R::risk),
      required("externalPathPermission", &R::externalPathPermission),
  };
};

template <>
struct RecordTraits<SessionGrantsAnswer> {
  using R = SessionGrantsAnswer;
  static constexpr std::string_view name = "SessionGrantsAnswer";
  static inline const auto fields = std::tuple{
      required("grants", &R::grants),
  };
};

}  // namespace host::records
