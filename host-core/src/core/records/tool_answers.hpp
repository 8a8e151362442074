#pragma once
// The answers of tools.list, tools.abort and tools.workspaceAbort; tools.execute answers a
// ToolCallResult.
#include "core/records/codec.hpp"

namespace host::records {

// The agent's tool definitions, the scheduled-task tools last.
struct ToolListAnswer {
  Json tools;
  friend bool operator==(const ToolListAnswer&, const ToolListAnswer&) = default;
};

// `found`: a running call (or its pending prompt) was stopped; `queued`: a marker waits for a
// call that has not arrived yet; `aborted`: either.
struct ToolAbortAnswer {
  bool ok = true;
  bool found = false;
  bool queued = false;
  bool aborted = false;
  friend bool operator==(const ToolAbortAnswer&, const ToolAbortAnswer&) = default;
};

template <>
struct RecordTraits<ToolListAnswer> {
  using R = ToolListAnswer;
  static constexpr std::string_view name = "ToolListAnswer";
  static inline const auto fields = std::tuple{
      required("tools", &R::tools),
  };
};

template <>
struct RecordTraits<ToolAbortAnswer> {
  using R = ToolAbortAnswer;
  static constexpr std::string_view name = "ToolAbortAnswer";
  static inline const auto fields = std::tuple{
      required("ok", &R::ok),
      required("found", &R::found),
      required("queued", &R::queued),
      required("aborted", &R::aborted),
  };
};

}  // namespace host::records
