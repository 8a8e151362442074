#pragma once
// The answers of the goal requests and the goals.changed notification.
#include <optional>
#include <string>

#include "core/records/codec.hpp"
#include "core/records/plans.hpp"

namespace host::records {

// A session's goal; null when it has none (or no longer has one).
struct GoalAnswer {
  std::optional<SessionGoal> goal;
  friend bool operator==(const GoalAnswer&, const GoalAnswer&) = default;
};

template <>
struct RecordTraits<GoalAnswer> {
  using R = GoalAnswer;
  static constexpr std::string_view name = "GoalAnswer";
  static inline const auto fields = std::tuple{
      nullable("goal", &R::goal),
  };
};

// goals.changed: the goal after the change, and the action when a control made it.
struct GoalChanged {
  std::string sessionId;
  std::optional<SessionGoal> goal;
  std::optional<std::string> action;
  friend bool operator==(const GoalChanged&, const GoalChanged&) = default;
};

template <>
struct RecordTraits<GoalChanged> {
  using R = GoalChanged;
  static constexpr std::string_view name = "GoalChanged";
  static inline const auto fields = std::tuple{
      required("sessionId", &R::sessionId),
      nullable("goal", &R::goal),
      optional("action", &R::action),
  };
};

}  // namespace host::records
