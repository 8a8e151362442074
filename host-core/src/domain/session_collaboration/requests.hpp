#pragma once
// The session collaboration requests: one agent session, acting through a plug-in, sends a
// message or a task to another, spawns worker sessions, and reads, cancels or fails
// deliveries, within the inbox, hop-chain, worker and permission limits. One entry point per
// request; the caller holds the HostState lock.
#include <cstddef>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/collaboration_requests.hpp"

namespace host::session_collaboration {

inline constexpr std::int64_t kCoordinatorWorkers = 4;
inline constexpr std::int64_t kPluginWorkers = 16;
inline constexpr std::size_t kWorkerTitleChars = 80;

Result<nlohmann::json> send(db::DbConnection& db, const records::CollaborationSendParams& p);
Result<nlohmann::json> spawn(db::DbConnection& db, const records::CollaborationSpawnParams& p);
Result<nlohmann::json> list(db::DbConnection& db);
Result<nlohmann::json> status(db::DbConnection& db, const records::CollaborationSessionParams& p);
Result<nlohmann::json> result(db::DbConnection& db, const records::CollaborationResultParams& p);
Result<nlohmann::json> message(db::DbConnection& db, const records::CollaborationMessageParams& p);
Result<nlohmann::json> pending(db::DbConnection& db, const records::CollaborationSessionParams& p);
Result<nlohmann::json> fail(db::DbConnection& db, const records::CollaborationFailParams& p);
Result<nlohmann::json> cancel(db::DbConnection& db, const records::CollaborationCancelParams& p);
Result<nlohmann::json> settle(db::DbConnection& db, const records::CollaborationSettleParams& p);

}  // namespace host::session_collaboration
