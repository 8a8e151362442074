#pragma once
// The files the agent produced or changed in a session: one entry per (session, path)
// with the last operation, its turn and time.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/records/artifacts.hpp"

namespace host::artifacts {

using records::ArtifactRecord;

inline constexpr std::int64_t kDefaultListLimit = 200;
inline constexpr std::int64_t kMaxListLimit = 500;

// An existing entry takes the new op and time and keeps its turn when the call names none.
Status upsert_artifact(db::DbConnection& db, const std::string& session_id, const std::string& path,
                       const std::string& op, const std::optional<std::string>& turn_id);
// Every entry of session `from` copied to session `to`; where both have a path, the newer time
// wins, the copied op is taken and the turn is kept when the copy has none.
Status merge_artifacts(db::DbConnection& db, const std::string& from, const std::string& to);
// Every entry whose path is `old_path` takes `new_path`: the data folder's relocation.
Status relocate_artifact_path(db::DbConnection& db, const std::string& old_path, const std::string& new_path);
// Newest first; the limit is held between 1 and 500.
Result<std::vector<ArtifactRecord>> list_artifacts(db::DbConnection& db, const std::optional<std::string>& session_id,
                                                   std::int64_t limit);
nlohmann::json serialize_artifact(const ArtifactRecord& record);

}  // namespace host::artifacts
