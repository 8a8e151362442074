#pragma once
// The history of a turn's status: one numbered revision per change, appended at the
// turn's start and end and when start-up aborts a turn left running.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/codec.hpp"

namespace host::turn_states {

struct TurnStateRevision {
  std::string turn_id;
  std::int64_t revision = 0;
  std::string status;
  std::optional<std::string> error_code;
  std::string at;  // RFC 3339 text
  friend bool operator==(const TurnStateRevision&, const TurnStateRevision&) = default;
};

// Runs on the caller's connection without a transaction of its own: callers append inside
// their own work under the host state lock.
Status append_turn_state(db::DbConnection& db, const std::string& turn_id, const std::string& status,
                         const std::optional<std::string>& error_code);
Result<std::int64_t> query_next_revision(db::DbConnection& db, const std::string& turn_id);
// Ascending revision; an unknown turn gives an empty list.
Result<std::vector<TurnStateRevision>> list_turn_states(db::DbConnection& db, const std::string& turn_id);
TurnStateRevision read_turn_state_row(const db::Row& row);
nlohmann::json serialize_turn_state(const TurnStateRevision& revision);

}  // namespace host::turn_states

namespace host::records {

template <>
struct RecordTraits<turn_states::TurnStateRevision> {
  using T = turn_states::TurnStateRevision;
  static constexpr std::string_view name = "TurnStateRevision";
  static inline const auto fields = std::tuple{
      required("turnId", &T::turn_id),
      required("revision", &T::revision),
      required("status", &T::status),
      optional("errorCode", &T::error_code),
      required("at", &T::at),
  };
};

}  // namespace host::records
