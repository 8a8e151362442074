#pragma once
// Snapshot capture around one Write or Edit: prepare before the tool runs, then finalize or discard.
// It owns <data>/review-changes/<session>/<snapshot>/ (the before copy and meta.json, written
// atomically) and runs without the HostState lock on the tool's own thread. It only reads the
// workspace; a failed capture is the caller's to log and never stops the tool call.
#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "stores/review/summary.hpp"
#include "tools/catalog/catalog.hpp"

namespace host::review {

// Files above this are digested but not copied, so their change cannot be taken back.
inline constexpr std::uint64_t kMaxBeforeCopyBytes = 16'777'216;

struct PreparedSnapshot {
  std::string snapshot_dir;
  std::string before_file;
  std::string target;
  std::string session_id;
  std::string message_id;
  std::string snapshot_id;
  std::string display_path;
  std::optional<std::string> before_hash;
  bool before_exists = false;
  bool before_stored = false;
  SnapshotOperation operation = SnapshotOperation::write;
  std::string data_dir;     // the snapshot's files are written beneath it
  std::string target_root;  // the canonical workspace folder: the target is read beneath it
};

// `tool` is the call's entry in the tool table. Nothing when the call is not captured (another tool, no workspace, no usable "path", a path
// that does not resolve or lies in the scratch folder). Fails only on an invalid session id or
// when the snapshot folder cannot be made.
Result<std::optional<PreparedSnapshot>> prepare_snapshot(const std::string& data_dir, const std::string& session_id,
                                                         const std::string& message_id,
                                                         const std::optional<std::string>& workspace,
                                                         const std::optional<std::string>& scratch,
                                                         const tools::ToolEntry& tool, const nlohmann::json& args,
                                                         fs::Filesystem& fs = fs::real());

// After a successful tool run: writes "meta.json" and gives the change summary.
Result<SnapshotSummary> finalize_snapshot(const PreparedSnapshot& prepared, fs::Filesystem& fs = fs::real());

// After a failed run or finalisation: removes the snapshot folder; never fails.
void discard_snapshot(const PreparedSnapshot& prepared, fs::Filesystem& fs = fs::real());

}  // namespace host::review
