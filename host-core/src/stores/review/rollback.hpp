#pragma once
// Taking one snapshot's change back, marking snapshots rolled back, and removing snapshots.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <set>
#include <string>

#include "core/error/error.hpp"
#include "core/fs/beneath.hpp"
#include "core/records/review.hpp"

namespace host::review {

using records::RollbackStatus;
using RollbackEntry = records::RollbackResult;
std::string_view to_text(RollbackStatus status);

// Restores the file (or removes the file the tool created). With `check_conflicts`, a file
// that no longer matches what the tool left is reported as a conflict and left alone.
Result<RollbackEntry> rollback_snapshot(const std::string& data_dir, const std::string& session_id,
                                        const std::string& snapshot_id, const std::optional<std::string>& workspace,
                                        bool check_conflicts, fs::Filesystem& fs = fs::real());

// Writes the before copy over `target`; refuses a copy above 16 MiB before writing anything.
Status restore_before_content_at(const fs::Beneath& target, const fs::Beneath& before_file,
                                 fs::Filesystem& fs = fs::real());

// True when the state was set, false when it already was "rolledBack" (then nothing is written).
Result<bool> mark_snapshot_rolled_back(const std::string& data_dir, const std::string& session_id,
                                       const std::string& snapshot_id, fs::Filesystem& fs = fs::real());

// Removes "review-changes/<session>"; never fails.
void remove_session_snapshots(const std::string& data_dir, std::string_view session_id,
                              fs::Filesystem& fs = fs::real());

// Start-up: removes the snapshot folders of every session not in the live set.
void sweep_snapshots(const std::string& data_dir, const std::set<std::string>& live_session_ids,
                     fs::Filesystem& fs = fs::real());

nlohmann::json serialize_rollback_entry(const RollbackEntry& entry);

// What the review.rollback request needs from the rest of the host. The caller holds the host
// state lock across the whole call, so the file, the view state and the messages change together.
struct RollbackRequestContext {
  std::string data_dir;
  // The session's remote binding: fails as the session lookup fails; true for a remote session.
  std::function<Result<bool>(const std::string& session_id)> is_remote_session;
  // The session's working folder (project folder, else its scratch folder), or none.
  std::function<Result<std::optional<std::string>>(const std::string& session_id)> working_dir;
  // Drops what the model was shown of a file.
  std::function<void(const std::string& session_id, const std::string& path)> forget_viewed_path;
  // Sets the review status of the session's tool messages that name the snapshot.
  std::function<Status(const std::string& session_id, const std::string& message_id, const std::string& snapshot_id,
                       const std::string& status)>
      update_snapshot_tool_status;
  fs::Filesystem* fs = &fs::real();
};

// The review.rollback request for one snapshot of a session -> the rollback entry. "conflict"
// and "unavailable" are answers; a session lookup failure is passed on as it is.
Result<nlohmann::json> rollback_request(const std::string& session_id, const std::string& snapshot_id,
                                        const RollbackRequestContext& ctx);

}  // namespace host::review
