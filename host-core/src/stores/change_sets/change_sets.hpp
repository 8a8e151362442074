/*
 * Declares the data and the calls for recording, listing, previewing and undoing what a turn did
 * to files. The tool pipeline adds changes or marks a set partial, and then finalizes it; the
 * readers return sets, per-path undo rows, or the result of a preview or an undo. The RecordTraits
 * specialisations at the end tie the C++ members to their JSON keys, so a member added to one of
 * those structs also needs an entry there.
 */
#pragma once
// Per-turn change sets: which paths a turn changed through review snapshots (first and last
// snapshot of each), whether every change was covered, and the preview and undo of them.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "stores/db/connection.hpp"
#include "core/error/error.hpp"
#include "core/fs/fs.hpp"
#include "core/records/codec.hpp"
#include "stores/review/meta.hpp"

namespace host::change_sets {

// One path within a set. It names only the latest snapshot; ChangeSetUndoFile carries the whole
// list of ids.
struct TurnChangeSetFile {
  std::string path;
  std::string operation;
  std::string snapshot_id;  // the latest snapshot of the path
  bool reversible = false;
  std::optional<std::string> before_hash;
  std::optional<std::string> after_hash;
  std::string status;
  // The defaulted comparison covers all members, hashes included, and TurnChangeSet's own
  // comparison relies on it for its files.
  friend bool operator==(const TurnChangeSetFile&, const TurnChangeSetFile&) = default;
};

// file_count is a member of its own and is not derived from files, so code that fills a set has to
// set both.
struct TurnChangeSet {
  std::string turn_id;
  std::string session_id;
  std::string coverage;
  std::optional<std::string> coverage_reason;
  std::int64_t file_count = 0;
  std::vector<TurnChangeSetFile> files;
  std::string created_at;
  std::optional<std::string> finalized_at;
  std::optional<std::string> undone_at;
  friend bool operator==(const TurnChangeSet&, const TurnChangeSet&) = default;
};

// The row an undo works from. A path can have several snapshots in one turn, so the first id
// stands beside the full list, and last_after_hash holds the hash belonging to the last change. It
// has no RecordTraits here, unlike the other structs.
struct ChangeSetUndoFile {
  std::string path;
  std::string first_snapshot_id;
  std::string operation;
  std::optional<std::string> last_after_hash;
  std::vector<std::string> snapshot_ids;
  bool reversible = false;
  std::string status;
};

// The per-file answer shared by the preview and the undo outcome. It leaves out hashes and
// snapshot ids, so a receiver sees the state of a path but not the means to restore it.
struct ChangeSetPreviewFile {
  std::string path;
  std::string operation;
  bool reversible = false;
  std::string status;  // "clean", "conflict", "unavailable" or "undone"
  friend bool operator==(const ChangeSetPreviewFile&, const ChangeSetPreviewFile&) = default;
};

// can_undo starts as false, so a preview that nobody filled in does not offer an undo.
struct ChangeSetPreview {
  std::string turn_id;
  bool can_undo = false;
  std::vector<ChangeSetPreviewFile> files;
  friend bool operator==(const ChangeSetPreview&, const ChangeSetPreview&) = default;
};

// A refused undo is an ordinary value: "conflict" or "unavailable" arrives in status, while the
// error side of the Result is for a call that failed. Callers must check both.
struct ChangeSetUndoOutcome {
  std::string status;  // "empty", "unavailable", "conflict" or "undone"
  std::string turn_id;
  std::vector<ChangeSetPreviewFile> files;
  friend bool operator==(const ChangeSetUndoOutcome&, const ChangeSetUndoOutcome&) = default;
};

// list_change_sets has no default argument, so a caller without a limit of its own has to pass
// this one.
inline constexpr std::int64_t kDefaultListLimit = 50;
// The upper end of the range: a request for 500 is served as 200, and one for 0 as 1.
inline constexpr std::int64_t kMaxListLimit = 200;

// Writers of the tool pipeline. A set made partial keeps its first reason for good.
Status mark_change_set_partial(db::DbConnection& db, const std::string& session_id, const std::string& turn_id,
                               const std::string& reason);
Status record_file_change(db::DbConnection& db, const std::string& session_id, const std::string& turn_id,
                          const std::string& snapshot_id, const review::SnapshotMeta& snapshot);
// No set, or one already finalized, is left alone.
Status finalize_change_set(db::DbConnection& db, const std::string& turn_id);

// Newest first, files by path; the limit is held between 1 and 200.
Result<std::vector<TurnChangeSet>> list_change_sets(db::DbConnection& db, const std::string& session_id,
                                                    std::int64_t limit);
// With a session id, only the rows of a set that belongs to that session.
Result<std::vector<ChangeSetUndoFile>> load_change_set_files(db::DbConnection& db, const std::string& turn_id,
                                                             const std::optional<std::string>& session_id = std::nullopt);

// `session_id`, when given, limits both to the sets of that session: another session's set
// reads as no set at all.
Result<ChangeSetPreview> preview_undo(db::DbConnection& db, const std::string& turn_id,
                                      const std::optional<std::string>& workspace_root,
                                      const std::optional<std::string>& session_id = std::nullopt,
                                      fs::Filesystem& fs = fs::real());
// The session is mandatory here and comes before the turn, while preview_undo takes the turn first
// and the session last, as an option. Both are plain strings, so swapped arguments still compile.
Result<ChangeSetUndoOutcome> undo_change_set(db::DbConnection& db, const std::string& data_dir,
                                             const std::string& session_id, const std::string& turn_id,
                                             const std::optional<std::string>& workspace_root,
                                             fs::Filesystem& fs = fs::real());

// These three take the top-level forms; the per-file records travel inside them.
nlohmann::json serialize_change_set(const TurnChangeSet& set);
nlohmann::json serialize_undo_preview(const ChangeSetPreview& preview);
nlohmann::json serialize_undo_outcome(const ChangeSetUndoOutcome& outcome);

}  // namespace host::change_sets

namespace host::records {

// A specialisation has to stand in the namespace of its template, hence the switch to
// host::records. It must also be visible before the type is first encoded, so code that does so
// needs this header.
template <>
struct RecordTraits<change_sets::TurnChangeSetFile> {
  using T = change_sets::TurnChangeSetFile;
  static constexpr std::string_view name = "TurnChangeSetFile";
  // The quoted names are the JSON keys and the pointers the members behind them: snapshot_id
  // travels as "snapshotId". Renaming a member leaves the JSON unchanged; editing the string
  // changes it for every reader.
  static inline const auto fields = std::tuple{
      required("path", &T::path),
      required("operation", &T::operation),
      required("snapshotId", &T::snapshot_id),
      required("reversible", &T::reversible),
      optional("beforeHash", &T::before_hash),
      optional("afterHash", &T::after_hash),
      required("status", &T::status),
  };
};

// Stands after the traits of TurnChangeSetFile because its files member is a list of those
// records.
template <>
struct RecordTraits<change_sets::TurnChangeSet> {
  using T = change_sets::TurnChangeSet;
  static constexpr std::string_view name = "TurnChangeSet";
  // The entries marked optional are exactly the std::optional members. fileCount is taken from its
  // own member, not from the length of files.
  static inline const auto fields = std::tuple{
      required("turnId", &T::turn_id),
      required("sessionId", &T::session_id),
      required("coverage", &T::coverage),
      optional("coverageReason", &T::coverage_reason),
      required("fileCount", &T::file_count),
      required("files", &T::files),
      required("createdAt", &T::created_at),
      optional("finalizedAt", &T::finalized_at),
      optional("undoneAt", &T::undone_at),
  };
};

// Used by both the preview and the undo outcome, so a changed key here alters the JSON of both.
template <>
struct RecordTraits<change_sets::ChangeSetPreviewFile> {
  using T = change_sets::ChangeSetPreviewFile;
  static constexpr std::string_view name = "ChangeSetPreviewFile";
  // Static inline lets the header define the tuple without a duplicate definition when several
  // sources include it.
  static inline const auto fields = std::tuple{
      required("path", &T::path),
      required("operation", &T::operation),
      required("reversible", &T::reversible),
      required("status", &T::status),
  };
};

template <>
struct RecordTraits<change_sets::ChangeSetPreview> {
  using T = change_sets::ChangeSetPreview;
  static constexpr std::string_view name = "ChangeSetPreview";
  static inline const auto fields = std::tuple{
      required("turnId", &T::turn_id),
      required("canUndo", &T::can_undo),
      required("files", &T::files),
  };
};

// All three keys are required, so an outcome with status "empty" still carries its turnId and a
// files list.
template <>
struct RecordTraits<change_sets::ChangeSetUndoOutcome> {
  using T = change_sets::ChangeSetUndoOutcome;
  static constexpr std::string_view name = "ChangeSetUndoOutcome";
  static inline const auto fields = std::tuple{
      required("status", &T::status),
      required("turnId", &T::turn_id),
      required("files", &T::files),
  };
};

}  // namespace host::records
