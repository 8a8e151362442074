#pragma once
// The answer of tools.workspaceAbort; the other runner requests answer {"ok": true} or a tool
// call's result.
#include "core/records/codec.hpp"

namespace host::records {

// `found`: a running call was signalled; `queued`: the abort was kept for a call not yet
// registered; `aborted`: either of them.
struct WorkspaceAbortAnswer {
  bool ok = true;
  bool found = false;
  bool queued = false;
  bool aborted = false;
};

template <>
struct RecordTraits<WorkspaceAbortAnswer> {
  using R = WorkspaceAbortAnswer;
  static constexpr std::string_view name = "WorkspaceAbortAnswer";
  static inline const auto fields = std::tuple{
      required("ok", &R::ok),
      required("found", &R::found),
      required("queued", &R::queued),
      required("aborted", &R::aborted),
  };
};

}  // namespace host::records
