#pragma once
// Read-only views of peer sessions for the collaboration requests: the peer list and one
// session's collaboration status. Nothing here writes; the caller holds the HostState lock.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/collaboration_views.hpp"

namespace host::session_collaboration::projections {

inline constexpr std::int64_t kPeerLimit = 100;
inline constexpr std::int64_t kCreatedSessionsLimit = 8;
inline constexpr std::int64_t kRecentExchanges = 4;
inline constexpr std::size_t kTaskTextChars = 512;

struct PeerSessionRow {
  std::string id;
  std::string title;  // the id when the stored title is empty
  std::optional<std::string> provider_id;
  std::optional<std::string> model_id;
  std::optional<std::string> provider_name;
  std::optional<std::string> model_name;
  std::int64_t updated_at = 0;
};

// {"sessions": [...]}: live agent sessions, most recently updated first, at most 100.
Result<nlohmann::json> list_peer_sessions(db::DbConnection& db);
Result<records::PeerSession> peer_session_entry(db::DbConnection& db, const PeerSessionRow& row);
Result<nlohmann::json> session_status(db::DbConnection& db, const std::string& session_id);
// "idle", "running", "completed", "failed", "cancelled", "queued" or "interrupted".
Result<std::string> derive_session_state(db::DbConnection& db, const std::string& session_id);
Result<std::vector<records::PeerSessionRef>> created_sessions(db::DbConnection& db, const std::string& coordinator);
Result<std::optional<records::PeerSessionRef>> created_by_session(db::DbConnection& db, const std::string& session_id);
Result<std::set<std::string>> existing_session_ids(db::DbConnection& db, std::vector<std::string> ids);

}  // namespace host::session_collaboration::projections
